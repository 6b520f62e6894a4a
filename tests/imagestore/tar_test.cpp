/*
 * Checks the tar reader against archives built in memory, and the tar writer by reading its output
 * back. Archives come from the fixture builders or from hand-patched header blocks that
 * setChecksum sums again. They are fed to TarReader through Pieces in chosen piece sizes, and
 * readAll collects each header and body, or the first error message, into a Read. The writer tests
 * append headers, bodies and padding themselves, then read the result with both TarReader and the
 * fixture's readArchive.
 */
#include "imagestore/tar.h"

#include <cstring>

#include <gtest/gtest.h>

#include "fixtures.h"

using namespace testimagestore;
using imagestore::TarHeader;
using imagestore::TarReader;

namespace {

// Hands out a string in pieces of a fixed size.
class Pieces : public imagestore::ByteSource {
public:
    Pieces(std::string data, std::size_t size) : data_(std::move(data)), size_(size) {}
    base::Result<std::span<const char>> next() override {
        // Each call returns the next size_ bytes, or fewer at the end; once pos_ reaches the end n
        // is 0 and every further call yields an empty span, so a size of 1 splits every header
        // field across calls.
        std::size_t n = std::min(size_, data_.size() - pos_);
        std::span<const char> out(data_.data() + pos_, n);
        pos_ += n;
        return out;
    }

private:
    std::string data_;
    std::size_t size_, pos_ = 0;
};

// err stays empty when the archive ended without error; headers and bodies hold only the entries
// read whole before any error.
struct Read {
    std::vector<TarHeader> headers;
    std::vector<std::string> bodies;
    std::string err;
};

// The default piece of 1 MiB hands any archive here over in one piece. Bodies are drained in reads
// of at most 100 bytes until an empty read, so longer bodies are assembled from several reads; a
// header is stored only after its body was read in full.
Read readAll(const std::string& tar, std::size_t piece = 1 << 20) {
    Pieces src(tar, piece);
    TarReader r(src);
    Read out;
    TarHeader h;
    for (;;) {
        auto more = r.next(h);
        if (!more) {
            out.err = more.error().message();
            return out;
        }
        // A false value means the end of the archive was reached without error.
        if (!*more) return out;
        std::string body;
        for (;;) {
            auto p = r.read(100);
            if (!p) {
                out.err = p.error().message();
                return out;
            }
            if (p->empty()) break;
            body.append(p->data(), p->size());
        }
        out.headers.push_back(h);
        out.bodies.push_back(body);
    }
}

// Recomputes the header checksum after a block was patched: the 8-byte field at offset 148 counts
// as spaces while the 512 bytes are summed, then gets six octal digits, a NUL and a space. For a
// block whose other bytes are all zero the sum is 8 × 32 = 256, written as "000400".
void setChecksum(std::string& blk) {
    std::memset(blk.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : blk.substr(0, 512)) sum += c;
    std::snprintf(blk.data() + 148, 8, "%06o", sum);
    blk[155] = ' ';
}

TEST(TarReader, ReadsTheHeaderFormsOfLayers) {
    // "dir/" plus 130 'n's is 134 bytes, longer than the 100-byte ustar name field.
    const std::string longName = "dir/" + std::string(130, 'n');
    const std::string longLink = std::string(120, 'l');
    std::string tar = tarOf({
        {.name = "plain", .body = "p"},
        {.name = longName, .body = "pax name"},
        {.type = '2', .name = "gnu/" + std::string(120, 'g'), .link = longLink, .gnuLongName = true},
        {.name = "times", .pax = {{"mtime", "1700000000.25"}, {"atime", "1700000001"}, {"uid", "4000000"}}},
        {.name = "attr", .pax = {{"SCHILY.xattr.user.k", std::string("v\0w", 3)}}},
        {.type = '5', .name = "d", .body = ""},
    });
    // Piece sizes of 1 and 7 split headers, pax records and bodies at odd places, 512 matches the
    // block size, and 1 MiB hands over everything at once; every size must give the same result.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{512}, std::size_t{1 << 20}}) {
        Read r = readAll(tar, piece);
        ASSERT_EQ(r.err, "") << piece;
        ASSERT_EQ(r.headers.size(), 6u);
        EXPECT_EQ(r.bodies[0], "p");
        EXPECT_EQ(r.headers[1].name, longName);
        EXPECT_EQ(r.bodies[1], "pax name");
        EXPECT_EQ(r.headers[2].name, "gnu/" + std::string(120, 'g'));
        EXPECT_EQ(r.headers[2].linkname, longLink);
        // The pax mtime keeps its whole seconds in mtime and its full text in mtimeText; mtime and
        // uid are taken into fields, so records holds only atime.
        EXPECT_EQ(r.headers[3].mtime, 1700000000);
        EXPECT_EQ(r.headers[3].mtimeText, "1700000000.25");
        EXPECT_EQ(r.headers[3].uid, 4000000);
        ASSERT_EQ(r.headers[3].records.size(), 1u);
        EXPECT_EQ(r.headers[3].records[0].first, "atime");
        // The xattr value has a NUL in its middle and must come back as all three bytes.
        EXPECT_EQ(r.headers[4].records.at(0).second, std::string("v\0w", 3));
        EXPECT_EQ(r.headers[5].typeflag, '5');
    }
}

TEST(TarReader, ReadsOlderAndWiderForms) {
    // ustar prefix field, base-256 size, v7 regular file with a NUL type.
    std::string prefixed = tarHeader({.name = "name", .mode = 0644}, 3);
    // 345 is the ustar prefix field; the reader joins it to the name with a slash.
    std::memcpy(prefixed.data() + 345, "some/prefix", 11);
    setChecksum(prefixed);
    std::string wide = tarHeader({.name = "wide"}, 0);
    // The 12-byte size field at offset 124 is cleared; a leading 0x80 byte marks a base-256
    // number, whose last byte, 2, then gives the size.
    std::memset(wide.data() + 124, 0, 12);
    wide[124] = static_cast<char>(0x80);
    wide[135] = 2;  // size 2 in base-256
    setChecksum(wide);
    std::string v7 = tarHeader({.type = '\0', .name = "old"}, 1);
    // Clearing the 8 bytes of magic and version at offset 257 makes this a pre-ustar header, whose
    // NUL type is read as a regular file, '0'.
    std::memset(v7.data() + 257, 0, 8);
    setChecksum(v7);
    // A NUL type on a name ending in '/' is read as a directory, '5'.
    std::string v7dir = tarHeader({.type = '\0', .name = "olddir/"}, 0);
    // Each body is padded to a whole block: "abc" plus 509 zeros, "xy" plus 510, "z" plus 511.
    std::string tar = prefixed + "abc" + std::string(509, '\0') + wide + "xy" + std::string(510, '\0') + v7 + "z" +
                      std::string(511, '\0') + v7dir + std::string(512, '\0');  // one zero block, then the end

    Read r = readAll(tar);
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[0].name, "some/prefix/name");
    EXPECT_EQ(r.bodies[0], "abc");
    EXPECT_EQ(r.headers[1].size, 2);
    EXPECT_EQ(r.bodies[1], "xy");
    EXPECT_EQ(r.headers[2].typeflag, '0');
    EXPECT_EQ(r.headers[3].typeflag, '5');
}

TEST(TarReader, SkipsTheSparseMapOfOldGnuSparseEntries) {
    std::string s = tarHeader({.type = 'S', .name = "sparse"}, 4);
    // GNU magic at offset 257 and a nonzero byte at 482 announce a sparse-map extension block
    // after the header; the reader must skip that block and still find the 4-byte body and the
    // entry after it.
    std::memcpy(s.data() + 257, "ustar  \0", 8);
    s[482] = 1;  // one extension block follows
    setChecksum(s);
    std::string ext(512, '\0');
    std::string tar = s + ext + "data" + std::string(508, '\0') + tarOf({{.name = "after", .body = "a"}});
    Read r = readAll(tar);
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].typeflag, 'S');
    EXPECT_EQ(r.bodies[0], "data");
    EXPECT_EQ(r.headers[1].name, "after");
}

TEST(TarReader, RefusesMalformedArchives) {
    std::string good = tarOf({{.name = "f", .body = "x"}});
    std::string badSum = good;
    // Changing a name byte leaves the stored checksum wrong.
    badSum[10] = 'q';
    // A single zero block followed by a valid header is refused, not taken as the end of the
    // archive.
    std::string afterZero = std::string(512, '\0') + good;
    // The first 1024 bytes hold the pax header and its records, but not the entry they describe.
    std::string paxOnly = tarOf({{.name = "f", .pax = {{"comment", "c"}}}}).substr(0, 1024);
    std::string badRecord = good;
    {
        TEntry x{.type = 'x', .name = "x"};
        // The 5-byte pax body is "5 a\n" followed by a padding NUL, which does not parse as a
        // record.
        badRecord = tarHeader(x, 5) + "5 a\n" + std::string(507, '\0') + good;
    }
    // 2 << 20 declares a 2 MiB pax header; it is refused from its size alone, as no such body
    // follows.
    std::string huge = tarHeader({.type = 'x', .name = "x"}, 2 << 20) + good;
    // A pax size of -1 is refused as a bad record, not as a bad header.
    std::string badSize = tarOf({{.name = "f", .pax = {{"size", "-1"}}}});
    struct Case {
        std::string tar, err;
    } cases[] = {
        {badSum, "invalid tar header"},      {afterZero, "invalid tar header"},
        {paxOnly, "unexpected EOF"},         {good.substr(0, 300), "unexpected EOF"},
        {good.substr(0, 513), "unexpected EOF"}, {badRecord, "invalid pax record"},
        {huge, "header field too long"},     {badSize, "invalid pax record"},
    };
    // good.substr(0, 513) is the header and the one body byte without its padding, which still
    // counts as a cut archive.
    for (const auto& c : cases) EXPECT_EQ(readAll(c.tar).err, c.err) << c.err;
    // A clean end at a block boundary, without end-of-archive blocks.
    EXPECT_EQ(readAll(good.substr(0, 1024)).err, "");
}

TEST(TarWriter, WritesPaxWhereUstarFieldsDoNotSuffice) {
    // 150 bytes with no slash cannot be split into the 155-byte prefix and 100-byte name fields;
    // the other name has 120 bytes before its slash and 90 after, which fit those fields.
    const std::string unsplittable = std::string(150, 'u');
    const std::string splittable = std::string(120, 'p') + "/" + std::string(90, 'q');
    std::vector<TarHeader> hs(5);
    hs[0].name = unsplittable;
    hs[0].size = 5;
    hs[1].name = splittable;
    hs[2].name = "l";
    hs[2].typeflag = '2';
    hs[2].linkname = std::string(200, 't');
    hs[3].name = "owner";
    // 1 << 30 is above what the 7 octal digits of the uid field hold (07777777 = 2097151); the
    // 40-byte uname is over its 32-byte field.
    hs[3].uid = 1 << 30;
    hs[3].uname = std::string(40, 'o');
    hs[3].mtime = 1700000000;
    hs[3].mtimeText = "1700000000.5";
    hs[3].records = {{"SCHILY.xattr.user.a", "b"}};
    hs[4].name = "dev";
    hs[4].typeflag = '3';
    hs[4].devmajor = 1;
    hs[4].devminor = 3;
    std::string tar;
    for (auto& h : hs) {
        imagestore::appendTarHeader(tar, h);
        // appendTarHeader leaves body and padding to the caller; tarPadding fills the body out to
        // the next 512-byte boundary.
        tar.append(static_cast<std::size_t>(h.size), 'x');
        tar.append(imagestore::tarPadding(h.size), '\0');
    }
    // Two zero blocks end the archive.
    tar.append(1024, '\0');

    Read r = readAll(tar);
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.headers.size(), 5u);
    EXPECT_EQ(r.headers[0].name, unsplittable);
    EXPECT_EQ(r.bodies[0], "xxxxx");
    EXPECT_EQ(r.headers[1].name, splittable);
    EXPECT_EQ(r.headers[2].linkname, std::string(200, 't'));
    EXPECT_EQ(r.headers[3].uid, 1 << 30);
    EXPECT_EQ(r.headers[3].uname, std::string(40, 'o'));
    EXPECT_EQ(r.headers[3].mtimeText, "1700000000.5");
    EXPECT_EQ(r.headers[3].records, hs[3].records);
    EXPECT_EQ(r.headers[4].devminor, 3);

    // And another reader agrees.
    std::string err;
    // readArchive must agree with TarReader; it turns the SCHILY.xattr. record into the xattr key
    // user.a.
    auto es = readArchive(tar, &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(es.size(), 5u);
    EXPECT_EQ(es[0].name, unsplittable);
    EXPECT_EQ(es[1].name, splittable);
    EXPECT_EQ(es[2].link, std::string(200, 't'));
    EXPECT_EQ(es[3].xattrs.at("user.a"), "b");
    EXPECT_EQ(es[4].devminor, 3);
}

TEST(TarWriter, MarkerIsAnEmptyPrivateFile) {
    // The marker name goes through unchanged, as a regular file of size 0 and mode 0600.
    Read r = readAll(imagestore::markerHeader(".ruvi-layer-ABC-3"));
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, ".ruvi-layer-ABC-3");
    EXPECT_EQ(r.headers[0].typeflag, '0');
    EXPECT_EQ(r.headers[0].mode, 0600);
    EXPECT_EQ(r.headers[0].size, 0);
}

}  // namespace

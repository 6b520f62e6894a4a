/*
 * Tests how an image's layers are checked and merged into one tar archive. The Flatten fixture
 * runs each case in four modes, one or two threads with zlib or igzip; it writes layouts into
 * temporary directories or uses fake images and layers, flattens into an in-memory writer and
 * reads the result back with the fixture reader. The cases cover the merge with whiteouts and
 * opaque directories, the refusal of bad entries, blob, digest and diff_id checks, size and entry
 * limits, and how errors are sorted into content faults blamed on a layer and transient,
 * destination or cancellation failures.
 */
#include "imagestore/verify.h"

#include <sys/stat.h>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "imagestore/tuning.h"
#include "support/cputime.h"

using namespace testimagestore;
using imagestore::ContentError;
using imagestore::Limits;
using namespace std::chrono_literals;

namespace {

// Layer bytes, image bytes and entry count, far above what any case here builds, so only tests
// that pass their own Limits reach one.
constexpr Limits kBig{7549747200, 7549747200, 500000};

struct Mode {
    int threads;
    imagestore::Inflater inflater;
};

// Runs every case with the layers read on the caller's thread and on a
// thread of their own, with each gzip inflater.
class Flatten : public ::testing::TestWithParam<Mode> {
protected:
    // Turns the test parameter into the options every flatten here uses.
    imagestore::FlattenOptions opts() const { return {GetParam().threads, GetParam().inflater}; }

    base::Status run(const imagestore::Image& img, Limits lim = kBig,
                     base::Context ctx = base::Context::background()) {
        // Clearing first lets one test flatten several times, with entries() and names() seeing
        // only the latest archive.
        out_.text.clear();
        return imagestore::flattenWith(ctx, img, out_, lim, opts());
    }
    base::Status run(const std::vector<LayerRecipe>& layers, Limits lim = kBig) {
        // The layout lives only for this call, so the image is flattened before tmp removes it.
        TempDir tmp;
        auto found = imagestore::amd64Image(writeImage(tmp, layers));
        // A failed lookup is recorded as a test failure and also returned as a failing status, so
        // callers asserting on the result stop there.
        EXPECT_TRUE(found) << found.error().message();
        if (!found) return base::fail("no image");
        return run(*found->image, lim);
    }
    std::vector<OutEntry> entries() {
        std::string err;
        // Every archive a test reads back is also checked to be readable; a reader error fails the
        // test but still returns what was read.
        auto es = readArchive(out_.text, &err);
        EXPECT_EQ(err, "") << "the flattened archive does not read back";
        return es;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // Directories get a trailing slash, so a directory "d/" and a file "d" stay apart in
        // comparisons.
        for (auto& e : entries()) out.push_back(e.name + (e.type == '5' ? "/" : ""));
        return out;
    }

    base::StringWriter out_;
};

INSTANTIATE_TEST_SUITE_P(Modes, Flatten,
                         ::testing::Values(Mode{1, imagestore::Inflater::Zlib}, Mode{2, imagestore::Inflater::Zlib},
                                           Mode{1, imagestore::Inflater::Igzip},
                                           Mode{2, imagestore::Inflater::Igzip}),
                         [](const auto& info) {
                             // Test names end in zlib_inline, zlib_threaded, igzip_inline or
                             // igzip_threaded.
                             return std::string(info.param.inflater == imagestore::Inflater::Zlib ? "zlib" : "igzip") +
                                    (info.param.threads > 1 ? "_threaded" : "_inline");
                         });

// Null both on success and when the failure carries no ContentError, so ASSERT_TRUE on it checks
// that the run failed and that the image was blamed.
const ContentError* contentOf(const base::Status& st) { return st ? nullptr : st.error().find<ContentError>(); }

std::string shortOf(const std::string& digest) { return imagestore::shortDigest(digest); }

// "a/a/.../a" of about n bytes.
std::string deepName(std::size_t n) {
    std::string s = "a";
    while (s.size() + 2 <= n) s += "/a";
    return s;
}

std::string pseudoRandom(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The same seed always gives the same bytes, so bodies and the digests of layers built from
    // them repeat between calls; the shift and xor steps mix the state before each letter is
    // picked.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>('a' + x % 7);  // compressible, but not trivially
    }
    return s;
}

TEST(ContentErrorText, Table) {
    const std::string d = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        int layer;
        std::string digest, entry, rule, want;
    } cases[] = {
        {-1, "", "", "config lists 3 diff_ids for 2 layers", "image: config lists 3 diff_ids for 2 layers"},
        {-1, d, "", "x", "image: x"},
        {2, d, "/etc/passwd", "absolute path", "layer 2 sha256:0123456789ab\u2026: entry \"/etc/passwd\": absolute path"},
        {0, "", "", "reading tar: unexpected EOF", "layer 0: reading tar: unexpected EOF"},
        {1, "sha256:0123456789ab", "", "digest mismatch", "layer 1 sha256:0123456789ab: digest mismatch"},
        {3, "md5:abc", "a\"b\\c\n", "r", "layer 3 md5:abc: entry \"a\\\"b\\\\c\\n\": r"},
    };
    // A layer of -1 gives the "image: " form and drops any digest; otherwise the digest is
    // shortened, and the entry is quoted with its quote, backslash and newline escaped.
    for (const auto& c : cases) {
        auto e = base::Error::make<ContentError>(c.layer, c.digest, c.entry, c.rule);
        EXPECT_EQ(e.message(), c.want);
        EXPECT_EQ(e.find<ContentError>()->Rule, c.rule);
    }
}

TEST(ShortDigest, Table) {
    // In these cases, more than 12 characters after "sha256:" are cut to 12 plus an ellipsis,
    // exactly 12 stay whole, and the 20-character string without a colon is left as it is.
    EXPECT_EQ(shortOf("sha256:0123456789abcdef"), "sha256:0123456789ab\u2026");
    EXPECT_EQ(shortOf("sha256:0123456789abc"), "sha256:0123456789ab\u2026");
    EXPECT_EQ(shortOf("sha256:0123456789ab"), "sha256:0123456789ab");
    EXPECT_EQ(shortOf("0123456789abcdef0123"), "0123456789abcdef0123");
    EXPECT_EQ(shortOf(""), "");
}

TEST(HasDotDot, Table) {
    // Only a whole ".." path component counts; dots joined to other characters, as in "..a" or
    // "a/.../b", do not.
    for (const char* yes : {"..", "../a", "a/..", "a/../b", "/.."}) EXPECT_TRUE(imagestore::hasDotDot(yes)) << yes;
    for (const char* no : {"", ".", "a", "..a", "a..", "a/..b", "a/b..", "...", "a/.../b"})
        EXPECT_FALSE(imagestore::hasDotDot(no)) << no;
}

TEST(TransientError, KeepsMessageAndCause) {
    auto cause = base::Error::make<base::Cancelled>();
    // The wrapped error keeps the cause's message and can be found both as transientError and as
    // the cause's own type.
    auto t = imagestore::transient(cause);
    EXPECT_EQ(t.message(), "context canceled");
    EXPECT_TRUE(t.is<imagestore::transientError>());
    EXPECT_TRUE(t.is<base::Cancelled>());
}

// A multi-layer image with gzip (several members), zstd (several frames),
// plain and empty layers, checked entry by entry against the merged tree.
TEST_P(Flatten, MergesLayersIntoTheExpectedTree) {
    // A 700 KiB body, compared byte for byte after the merge.
    const std::string big = pseudoRandom(700 * 1024, 1);
    const std::string deepName = "deep/" + std::string(120, 'd') + "/file";
    const std::string gnuName = "gnu/" + std::string(110, 'g') + "/file";
    const std::string longTarget = "/" + std::string(150, 't');
    // An xattr value with NUL bytes inside; it must come through the pax records and the merge
    // whole.
    const std::string cap("\x01\x00\x00\x02\x00\x20\x00\x00", 8);

    std::string l0 = tarOf({
        {.type = '5', .name = "etc/", .mode = 0755},
        {.name = "etc/passwd", .body = "root:x:0:0\n"},
        {.type = '5', .name = "usr/", .mode = 0755},
        {.type = '5', .name = "usr/bin/", .mode = 0755},
        {.name = "usr/bin/a", .body = "old a", .mode = 0755},
        {.name = "usr/bin/b", .body = "bee", .mode = 0755, .pax = {{"SCHILY.xattr.security.capability", cap}}},
        {.type = '5', .name = "lib/"},
        {.name = "lib/x", .body = "libx"},
        {.type = '5', .name = "opt/"},
        {.type = '5', .name = "opt/keep/"},
        {.name = "opt/keep/f", .body = "k"},
        {.type = '5', .name = "var/"},
        {.name = "var/old", .body = "old"},
        {.name = "var/kept", .body = "kept"},
        {.type = '3', .name = "dev/null", .mode = 0666, .devmajor = 1, .devminor = 3},
        {.type = '4', .name = "dev/loop0", .mode = 0660, .devmajor = 7, .devminor = 0},
        {.type = '6', .name = "run/p"},
        {.name = "./weird//path/./f", .body = "w"},
        {.name = deepName, .body = "deep"},
        {.name = gnuName, .body = "gnu", .gnuLongName = true},
        {.name = "big", .body = big},
    });
    // The middle layer clears opt below it, whites out var/old, replaces usr/bin/a, and turns lib
    // from a directory into a symbolic link, which hides lib/x of the bottom layer.
    std::string l1 = tarOf({
        {.type = '5', .name = "opt/"},
        {.name = "opt/.wh..wh..opq"},
        {.name = "opt/new", .body = "n"},
        {.name = "var/.wh.old"},
        {.name = "usr/bin/a", .body = "new a", .mode = 0755},
        {.type = '1', .name = "usr/bin/c", .link = "usr/bin/a"},
        {.type = '2', .name = "lib", .link = "usr/lib", .mode = 0777},
        {.type = '5', .name = "usr/lib/", .mode = 0755},
    });
    // In the top layer, etc/evil, etc/badhl and etc/win are absent from the expected tree, yet the
    // run succeeds; etc/abs and etc/long, with absolute targets, are kept, and bin2/h's target
    // loses its "./".
    std::string l2 = tarOf({
        {.name = "etc/hostname", .body = "lab\n"},
        {.type = '2', .name = "etc/evil", .link = "../../outside", .mode = 0777},
        {.type = '2', .name = "etc/abs", .link = "/usr/bin/a", .mode = 0777},
        {.type = '2', .name = "etc/long", .link = longTarget, .mode = 0777},
        {.type = '1', .name = "etc/badhl", .link = "../../x"},
        {.type = '2', .name = "etc/win", .link = "C:\\x", .mode = 0777},
        {.type = '5', .name = "bin2/", .mode = 0755},
        {.name = "bin2/a", .body = "A", .mode = 0755},
        {.type = '1', .name = "bin2/h", .link = "./bin2/a"},
    });
    LayerRecipe s0 = layer(Comp::Gzip, l0);
    s0.stored = gzip(l0, 3);
    LayerRecipe s1 = layer(Comp::Zstd, l1);
    s1.stored = zstd(l1, 2);
    LayerRecipe empty = layer(Comp::Plain, "");

    // Layers are listed bottom first; the empty plain layer is on top.
    ASSERT_TRUE(run({s0, s1, layer(Comp::Plain, l2), empty}));
    // The expected order is top layer first, each layer's entries in its own order, with
    // whiteouts, opaque markers and everything an upper layer hides left out; "./weird//path/./f"
    // comes out as "weird/path/f", and opt and var, given no mode, come out as 0644.
    std::vector<OutEntry> want = {
        {.name = "etc/hostname", .body = "lab\n", .mode = 0644},
        {.name = "etc/abs", .type = '2', .link = "/usr/bin/a", .mode = 0777},
        {.name = "etc/long", .type = '2', .link = longTarget, .mode = 0777},
        {.name = "bin2", .type = '5', .mode = 0755},
        {.name = "bin2/a", .body = "A", .mode = 0755},
        {.name = "bin2/h", .type = '1', .link = "bin2/a", .mode = 0644},
        {.name = "opt", .type = '5', .mode = 0644},
        {.name = "opt/new", .body = "n", .mode = 0644},
        {.name = "usr/bin/a", .body = "new a", .mode = 0755},
        {.name = "usr/bin/c", .type = '1', .link = "usr/bin/a", .mode = 0644},
        {.name = "lib", .type = '2', .link = "usr/lib", .mode = 0777},
        {.name = "usr/lib", .type = '5', .mode = 0755},
        {.name = "etc", .type = '5', .mode = 0755},
        {.name = "etc/passwd", .body = "root:x:0:0\n", .mode = 0644},
        {.name = "usr", .type = '5', .mode = 0755},
        {.name = "usr/bin", .type = '5', .mode = 0755},
        {.name = "usr/bin/b", .body = "bee", .mode = 0755, .xattrs = {{"security.capability", cap}}},
        {.name = "var", .type = '5', .mode = 0644},
        {.name = "var/kept", .body = "kept", .mode = 0644},
        {.name = "dev/null", .type = '3', .mode = 0666, .devmajor = 1, .devminor = 3},
        {.name = "dev/loop0", .type = '4', .mode = 0660, .devmajor = 7, .devminor = 0},
        {.name = "run/p", .type = '6', .mode = 0644},
        {.name = "weird/path/f", .body = "w", .mode = 0644},
        {.name = deepName, .body = "deep", .mode = 0644},
        {.name = gnuName, .body = "gnu", .mode = 0644},
        {.name = "big", .body = big, .mode = 0644},
    };
    auto got = entries();
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(names());
    for (std::size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].type, want[i].type) << want[i].name;
        EXPECT_EQ(got[i].link, want[i].link) << want[i].name;
        EXPECT_EQ(got[i].mode, want[i].mode) << want[i].name;
        // EXPECT_TRUE on == keeps a mismatch from printing the 700 KiB body.
        EXPECT_TRUE(got[i].body == want[i].body) << want[i].name;
        EXPECT_EQ(got[i].devmajor, want[i].devmajor) << want[i].name;
        EXPECT_EQ(got[i].devminor, want[i].devminor) << want[i].name;
        EXPECT_EQ(got[i].xattrs, want[i].xattrs) << want[i].name;
    }
    // Whole blocks, ending with the two end-of-archive blocks.
    ASSERT_EQ(out_.text.size() % 512, 0u);
    EXPECT_EQ(out_.text.substr(out_.text.size() - 1024), std::string(1024, '\0'));
}

// Whiteouts and opaque directories act on the layers below only.
TEST_P(Flatten, WhiteoutsAndOpaqueDirectories) {
    struct Case {
        const char* what;
        std::vector<std::vector<TEntry>> layers;  // bottom first
        std::vector<std::string> want;
    } cases[] = {
        {"a removed directory takes its children",
         {{{.type = '5', .name = "d/"}, {.name = "d/x"}, {.name = "keep"}}, {{.name = ".wh.d"}}},
         {"keep"}},
        {"a directory made again above a whiteout is empty",
         {{{.name = "d/x"}}, {{.name = ".wh.d"}}, {{.type = '5', .name = "d/"}, {.name = "d/z"}}},
         {"d/", "d/z"}},
        {"a whiteout spares its own layer",
         {{{.name = "f", .body = "old"}}, {{.name = ".wh.f"}, {.name = "f", .body = "new"}}},
         {"f"}},
        {"an opaque directory spares its own layer",
         {{{.name = "o/a"}, {.name = "o/b"}}, {{.type = '5', .name = "o/"}, {.name = "o/.wh..wh..opq"}, {.name = "o/c"}}},
         {"o/", "o/c"}},
        {"an opaque root hides every lower layer",
         {{{.name = "a"}}, {{.name = ".wh..wh..opq"}, {.name = "b"}}},
         {"b"}},
        {"a file replaced by a directory",
         {{{.name = "p", .body = "file"}}, {{.type = '5', .name = "p/"}, {.name = "p/q"}}},
         {"p/", "p/q"}},
        {"a directory replaced by a file hides its children",
         {{{.type = '5', .name = "q/"}, {.name = "q/r"}}, {{.name = "q", .body = "file"}}},
         {"q"}},
        {"a symbolic link in an upper layer hides lib/x below",
         {{{.type = '5', .name = "lib/"}, {.name = "lib/x"}}, {{.type = '2', .name = "lib", .link = "usr/lib"}}},
         {"lib"}},
    };
    for (const auto& c : cases) {
        std::vector<LayerRecipe> recipes;
        int k = 0;
        // Compression cycles through the first three Comp values by layer index, so each case
        // mixes them.
        for (const auto& entries : c.layers) recipes.push_back(layer(static_cast<Comp>(k++ % 3), tarOf(entries)));
        auto st = run(recipes);
        ASSERT_TRUE(st) << c.what << ": " << st.error().message();
        // names() lists the merged archive in output order, so each expected list also fixes which
        // layer's entries come first.
        EXPECT_EQ(names(), c.want) << c.what;
    }
}

// Paths that climb out, absolute names, backslashes, drive letters, walks through links or
// non-directories, bad hard-link targets, unsupported types and oversize names must all fail as
// content errors in the bottom layer. deepName(5000) gives 4999 bytes and deepName(4097) gives
// 4097, both over 4096.
TEST_P(Flatten, RefusesUnsafeEntries) {
    struct Case {
        std::vector<TEntry> entries;
        std::string entry, rule;  // entry is empty for faults the merge finds
    } cases[] = {
        {{{.name = "/etc/passwd"}}, "/etc/passwd", "absolute path"},
        {{{.name = "a/../../b"}}, "", "unsafe tar path \"a/../../b\""},
        {{{.name = "../x"}}, "", "unsafe tar path \"../x\""},
        {{{.name = "..\\x"}}, "", "unsafe tar path \"..\\\\x\""},
        {{{.name = "\\evil"}}, "", "unsafe tar path \"\\\\evil\""},
        {{{.name = "C:evil"}}, "", "unsafe tar path \"C:evil\""},
        {{{.type = '2', .name = "lib", .link = "usr/lib"}, {.name = "lib/x"}}, "lib/x", "passes through symlink \"lib\""},
        {{{.type = '5', .name = "a/"}, {.type = '2', .name = "a/b", .link = "/etc"}, {.name = "a/b/c/d"}},
         "a/b/c/d",
         "passes through symlink \"a/b\""},
        {{{.type = '1', .name = "h", .link = "b"}, {.name = "b"}}, "h", "hardlink target \"b\" is not an earlier regular file"},
        {{{.type = '5', .name = "d/"}, {.type = '1', .name = "h", .link = "d"}},
         "h",
         "hardlink target \"d\" is not an earlier regular file"},
        {{{.type = '2', .name = "s", .link = "x"}, {.type = '1', .name = "h", .link = "s"}},
         "h",
         "hardlink target \"s\" is not an earlier regular file"},
        {{{.type = 'S', .name = "sparse", .body = "x"}},
         "sparse",
         "entry type 'S' is not a file, directory, link, device or fifo"},
        {{{.type = '7', .name = "contig"}}, "contig", "entry type '7' is not a file, directory, link, device or fifo"},
        {{{.type = '\x01', .name = "odd"}}, "odd", "entry type '\\x01' is not a file, directory, link, device or fifo"},
        {{{.type = 'g', .name = "pax_global_header", .pax = {}}},
         "pax_global_header",
         "entry type 'g' is not a file, directory, link, device or fifo"},
        // A hard link through a symbolic link that replaced its target's
        // directory: the output never holds both forms of a path.
        {{{.name = "a/f"}, {.type = '2', .name = "a", .link = "/outside"}, {.type = '1', .name = "h", .link = "a/f"}},
         "a",
         "is not a directory, but entries lie below it"},
        {{{.name = "a", .body = "x"}, {.name = "a/x"}}, "a/x", "passes through non-directory \"a\""},
        {{{.type = '6', .name = "p"}, {.type = '5', .name = "p/d/"}}, "p/d", "passes through non-directory \"p\""},
        {{{.type = '5', .name = "d/"}, {.name = "d/f"}, {.type = '4', .name = "d", .devmajor = 8}},
         "d",
         "is not a directory, but entries lie below it"},
        {{{.name = "f"}, {.type = '2', .name = "f", .link = "/etc/shadow"}, {.type = '1', .name = "h", .link = "f"}},
         "h",
         "hardlink target \"f\" is not an earlier regular file"},
        {{{.type = '2', .name = "./", .link = "/"}}, ".", "names the root directory"},
        {{{.name = "/"}}, "/", "absolute path"},
        // Names and link targets longer than the system takes, and extended
        // headers that pile up for one entry.
        {{{.name = deepName(5000)}}, "", "reading tar: entry name longer than 4096 bytes"},
        {{{.type = '2', .name = "l", .link = deepName(4097)}}, "", "reading tar: link target longer than 4096 bytes"},
        {{{.name = std::string(600000, 'n'), .pax = {{"comment", std::string(600000, 'c')}}, .gnuLongName = true}},
         "",
         "reading tar: extended headers too long"},
    };
    for (const auto& c : cases) {
        // The fault sits in the bottom layer; a clean layer lies above it.
        LayerRecipe bottom = layer(Comp::Gzip, tarOf(c.entries));
        // The clean top layer is read first, so the failure reported is the one in layer 0, blamed
        // with the digest of its stored blob.
        auto st = run({bottom, layer(Comp::Zstd, tarOf({{.name = "top"}}))});
        auto* ce = contentOf(st);
        ASSERT_TRUE(ce) << c.rule;
        EXPECT_EQ(ce->Layer, 0) << c.rule;
        EXPECT_EQ(ce->Digest, sha256(bottom.stored)) << c.rule;
        EXPECT_EQ(ce->Entry, c.entry) << c.rule;
        EXPECT_EQ(ce->Rule, c.rule);
        // Faults tied to no entry have no entry part; otherwise the message reads like "layer 0
        // sha256:…: entry \"/etc/passwd\": absolute path".
        std::string entry = c.entry.empty() ? "" : ": entry \"" + c.entry + "\"";
        EXPECT_EQ(st.error().message(), "layer 0 " + shortOf(sha256(bottom.stored)) + entry + ": " + c.rule);
    }
}

// Both forms of a path across layers: the directory a higher layer's file
// implies, a link in a lower one. The lower layer is refused.
TEST_P(Flatten, RefusesALinkBelowWhatAHigherLayerWroteInside) {
    // The top layer's a/f implies a directory a; when the lower layer then names a as a symbolic
    // link, that layer is refused at a.
    LayerRecipe bottom = layer(Comp::Gzip, tarOf({{.type = '2', .name = "a", .link = "/outside"}}));
    auto st = run({bottom, layer(Comp::Plain, tarOf({{.name = "a/f", .body = "x"}}))});
    auto* ce = contentOf(st);
    ASSERT_TRUE(ce) << (st ? "passed" : st.error().message());
    EXPECT_EQ(ce->Layer, 0);
    EXPECT_EQ(ce->Entry, "a");
    EXPECT_EQ(ce->Rule, "is not a directory, but entries lie below it");
    // A directory written again and entries below it pass, and an entry
    // for the root directory is left out: it is the unpacker's own.
    ASSERT_TRUE(run({layer(Comp::Plain, tarOf({{.type = '5', .name = "./"},
                                                {.type = '5', .name = "d/"},
                                                {.name = "d/f"},
                                                {.type = '5', .name = "d"},
                                                {.type = '1', .name = "h", .link = "d/f"}}))}));
    // The root entry "./" is dropped, while d is written each time it appears, so "d/" shows up
    // twice.
    EXPECT_EQ(names(), (std::vector<std::string>{"d/", "d/f", "d/", "h"}));
}

// Inputs made to cost time: many extended-header records, and names as
// deep as the system allows. Each run stays far below a second.
TEST_P(Flatten, CostStaysLinearInTheNames) {
    using testsupport::processCPU;
    // 80,000 distinct keys in one extended header; a key given twice keeps
    // its last value.
    std::vector<std::pair<std::string, std::string>> keys{{"SCHILY.xattr.user.twice", "first"}};
    // 80,002 pax records in all; the k keys are not xattrs, so only user.twice is left in the
    // entry's xattrs.
    for (int i = 0; i < 80000; i++) keys.emplace_back(fmt::format("k{}", i), "v");
    keys.emplace_back("SCHILY.xattr.user.twice", "last");
    std::string many = tarOf({{.name = "f", .body = "x", .pax = keys}});
    auto started = processCPU();
    // Two identical layers: the top one's f hides the bottom one's, so one entry remains, but both
    // layers' records are parsed within the time bound.
    ASSERT_TRUE(run({layer(Comp::Gzip, many), layer(Comp::Gzip, many)}));
    EXPECT_LT(processCPU() - started, 1s);
    auto es = entries();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].xattrs, (std::map<std::string, std::string>{{"user.twice", "last"}}));

    // 400 entries 2000 directories deep, each name 4096 bytes long.
    std::vector<TEntry> deep;
    std::string dir = deepName(4096 - 4);
    // Cutting at the last slash drops the final "/a", so dir names a directory and each file adds
    // "/NNN" below it.
    dir.resize(dir.rfind('/'));
    deep.push_back({.type = '5', .name = dir + "/"});
    // {:03} pads the index to three digits, giving 400 names of one length.
    for (int i = 0; i < 400; i++) deep.push_back({.name = fmt::format("{}/{:03}", dir, i)});
    started = processCPU();
    ASSERT_TRUE(run({layer(Comp::Gzip, tarOf(deep))}));
    EXPECT_LT(processCPU() - started, 1s);
    EXPECT_EQ(entries().size(), 401u);

    // A name of 512 KiB is refused at once.
    started = processCPU();
    // deepName(512 * 1024) is 524287 bytes, far over the 4096-byte name limit, and fails as a
    // content error.
    EXPECT_TRUE(contentOf(run({layer(Comp::Gzip, tarOf({{.name = deepName(512 * 1024)}}))})));
    EXPECT_LT(processCPU() - started, 1s);
}

TEST_P(Flatten, HardLinkToAnEarlierFileIsWrittenWithItsCleanTarget) {
    ASSERT_TRUE(run({layer(Comp::Plain,
                           tarOf({{.name = "bin/a", .body = "A"}, {.type = '1', .name = "bin/h", .link = "./bin//a"}}))}));
    auto es = entries();
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[1].type, '1');
    // "./bin//a" is written cleaned to "bin/a", the name its target has in the output.
    EXPECT_EQ(es[1].link, "bin/a");
}

// Faults of the blobs and of what they decompress to, for each compression.
TEST_P(Flatten, ProvesBlobsAndLayers) {
    const std::string tar = tarOf({{.name = "f", .body = pseudoRandom(20000, 2)}, {.name = "g", .body = "g"}});
    for (Comp comp : {Comp::Gzip, Comp::Zstd, Comp::Plain}) {
        LayerRecipe good = layer(comp, tar);
        const std::string digest = sha256(good.stored);
        const auto size = static_cast<std::int64_t>(good.stored.size());
        // faulty swaps in other stored bytes while the recipe still names the good blob's digest
        // and size, so the manifest and the blob disagree.
        auto faulty = [&](std::string stored, bool sameName = true) {
            LayerRecipe s = good;
            s.stored = std::move(stored);
            if (sameName) {
                s.digest = digest;
                s.size = size;
            }
            return s;
        };
        std::string changed = good.stored;
        // Flips bits of the middle byte, keeping the length.
        changed[changed.size() / 2] ^= 0x55;
        LayerRecipe wrongDiff = good;
        // The blob stays good; only the config's diff_id names other content, so the check after
        // decompression fails with both hashes in the message.
        wrongDiff.diffID = sha256("something else");

        struct Case {
            const char* what;
            LayerRecipe req;
            std::string rule;
        } cases[] = {
            {"one byte longer", faulty(good.stored + "X"), fmt::format("blob longer than the manifest's {} bytes", size)},
            {"one byte short", faulty(good.stored.substr(0, good.stored.size() - 1)), "digest mismatch"},
            {"one byte changed", faulty(changed), "digest mismatch"},
            {"half missing", faulty(good.stored.substr(0, good.stored.size() / 2)), "digest mismatch"},
            {"another diff_id", wrongDiff,
             fmt::format("diff_id mismatch: config says {}, layer is {}", sha256("something else"), sha256(tar))},
        };
        for (const auto& c : cases) {
            // The faulty layer sits above a clean one, at index 1, and is blamed with the
            // manifest's digest and no entry.
            auto st = run({layer(Comp::Plain, tarOf({{.name = "below"}})), c.req});
            auto* ce = contentOf(st);
            ASSERT_TRUE(ce) << compName(comp) << ", " << c.what << ": " << (st ? "ok" : st.error().message());
            EXPECT_EQ(ce->Rule, c.rule) << compName(comp) << ", " << c.what;
            EXPECT_EQ(ce->Layer, 1);
            EXPECT_EQ(ce->Entry, "");
            EXPECT_EQ(ce->Digest, digest);
        }
    }
}

// Blobs that are exactly what the manifest names but decompress badly.
TEST_P(Flatten, BlamesBadCompressedData) {
    const std::string tar = tarOf({{.name = "f", .body = pseudoRandom(50000, 3)}});
    std::string gz = gzip(tar);
    std::string badCRC = gz;
    // The last 8 bytes of a gzip stream are the CRC-32 and then the length; size - 6 is a byte of
    // the CRC, so only the checksum test fails.
    badCRC[badCRC.size() - 6] ^= 1;
    struct Case {
        const char* what;
        std::string stored, rule;
    } cases[] = {
        {"gzip cut short", gz.substr(0, gz.size() - 100), "decompressing: unexpected EOF"},
        {"gzip with trailing bytes", gz + "not another gzip member", "decompressing: gzip: invalid header"},
        {"gzip with a bad checksum", badCRC, "decompressing: gzip: invalid checksum"},
        {"zstd cut short", zstd(tar).substr(0, zstd(tar).size() - 50), "decompressing: unexpected EOF"},
        {"zstd with a 128 MiB window", zstdWideWindow(tar),
         "decompressing: zstd: Frame requires too much memory for decoding"},
    };
    // Trailing bytes after the gzip data are read as the header of another member, hence the
    // invalid header; the zstd frame's large window is refused rather than decoded.
    for (const auto& c : cases) {
        LayerRecipe s{.stored = c.stored, .diffID = sha256(tar)};
        auto st = run({s});
        auto* ce = contentOf(st);
        ASSERT_TRUE(ce) << c.what;
        EXPECT_EQ(ce->Rule, c.rule) << c.what;
        EXPECT_EQ(ce->Layer, 0);
    }
}

TEST_P(Flatten, BlamesMalformedTar) {
    std::string badSum = tarOf({{.name = "f", .body = "x"}});
    // A changed name byte breaks the header checksum.
    badSum[0] = 'g';
    // false leaves off the end-of-archive blocks; a cut at 1500 stops inside the 3000-byte body, a
    // cut at 300 inside the header, and the table expects only the header cut to carry the
    // "reading tar" prefix.
    std::string cut = tarOf({{.name = "f", .body = std::string(3000, 'x')}}, false).substr(0, 1500);
    std::string sparse = tarOf({{.name = "s", .body = "x", .pax = {{"GNU.sparse.major", "1"}}}});
    struct Case {
        std::string tar, rule;
    } cases[] = {
        {badSum, "reading tar: invalid tar header"},
        {cut, "unexpected EOF"},
        {cut.substr(0, 300), "reading tar: unexpected EOF"},
        {sparse, "reading tar: sparse files are not supported"},
        {tarOf({{.name = "f"}}) + "\1", "verifying layer: diff_id mismatch: config says sha256:00"},
    };
    for (auto& c : cases) {
        LayerRecipe s = layer(Comp::Zstd, c.tar);
        if (c.rule.starts_with("verifying")) {
            // Bytes after the end of the archive still count towards the diff_id.
            s.diffID = sha256(c.tar.substr(0, c.tar.size() - 1));
            auto st = run({s});
            auto* ce = contentOf(st);
            ASSERT_TRUE(ce);
            EXPECT_TRUE(ce->Rule.starts_with("diff_id mismatch")) << ce->Rule;
            continue;
        }
        // The clean top layer is read first, so the fault is blamed on layer 0 with no entry.
        auto st = run({s, layer(Comp::Plain, tarOf({{.name = "top"}}))});
        auto* ce = contentOf(st);
        ASSERT_TRUE(ce) << c.rule;
        EXPECT_EQ(ce->Rule, c.rule);
        EXPECT_EQ(ce->Layer, 0);
        EXPECT_EQ(ce->Entry, "");
    }
}

TEST_P(Flatten, AcceptsPlainAndEmptyLayers) {
    std::string tar = tarOf({{.name = "only", .body = "1"}});
    // Empty plain layers add nothing around the one real layer.
    ASSERT_TRUE(run({layer(Comp::Plain, ""), layer(Comp::Plain, tar), layer(Comp::Plain, "")}));
    EXPECT_EQ(names(), std::vector<std::string>{"only"});
    // A tar without end-of-archive blocks ends at its last entry.
    ASSERT_TRUE(run({layer(Comp::Gzip, tarOf({{.name = "a", .body = "1"}}, false))}));
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
    // An image without layers is an empty archive.
    ASSERT_TRUE(run(FakeImage{}));
    // Two zero blocks and nothing else.
    EXPECT_EQ(out_.text, std::string(1024, '\0'));
}

TEST_P(Flatten, EnforcesLimits) {
    // Layer 1 (top) is read first: 3 entries; layer 0: 2 entries.
    std::string top = tarOf({{.name = "t1", .body = "1"}, {.name = "t2"}, {.name = "t3"}});
    std::string bottom = tarOf({{.name = "b1"}, {.name = "b2", .body = std::string(9000, 'b')}});
    auto image = [&] { return std::vector<LayerRecipe>{layer(Comp::Gzip, bottom), layer(Comp::Zstd, top)}; };
    // layer() must build the same stored bytes on every call, since these digests come from one
    // image() and are compared with runs of others.
    const std::string d0 = sha256(image()[0].stored), d1 = sha256(image()[1].stored);
    const std::int64_t topBytes = static_cast<std::int64_t>(top.size());
    // allBytes is the sum of the two uncompressed tar sizes.
    const std::int64_t allBytes = topBytes + static_cast<std::int64_t>(bottom.size());

    struct Case {
        Limits lim;
        int layer;
        std::string entry, rule;
    } cases[] = {
        {{topBytes - 1, kBig.MaxImageBytes, 100}, 1, "", fmt::format("decompressed size over the {} byte layer limit", topBytes - 1)},
        {{kBig.MaxLayerBytes, allBytes - 1, 100}, 0, "", fmt::format("decompressed size over the {} byte image limit", allBytes - 1)},
        {{kBig.MaxLayerBytes, kBig.MaxImageBytes, 4}, 0, "b2", "more than 4 entries"},
        {{kBig.MaxLayerBytes, kBig.MaxImageBytes, 2}, 1, "t3", "more than 2 entries"},
        {{kBig.MaxLayerBytes, 8999, 100}, 0, "b2", "unpacked size over the 8999 byte limit"},
    };
    // A layer limit of topBytes - 1 fails in the top layer, read first; an image limit of allBytes
    // - 1 passes the top layer and fails in layer 0; 4 entries allow t1, t2, t3 and b1, so b2 is
    // the fifth; 2 entries stop at t3; an unpacked limit of 8999 stops at b2's 9000-byte body.
    for (const auto& c : cases) {
        auto st = run(image(), c.lim);
        auto* ce = contentOf(st);
        ASSERT_TRUE(ce) << c.rule << (st ? "" : st.error().message());
        EXPECT_EQ(ce->Rule, c.rule);
        EXPECT_EQ(ce->Layer, c.layer) << c.rule;
        EXPECT_EQ(ce->Digest, c.layer ? d1 : d0) << c.rule;
        EXPECT_EQ(ce->Entry, c.entry) << c.rule;
    }
    // Exactly at every limit passes; the layer markers are not counted.
    auto st = run(image(), {allBytes - topBytes > topBytes ? allBytes - topBytes : topBytes, allBytes, 5});
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(names().size(), 5u);
}

base::Status failing(const char* msg) { return base::fail(msg); }

TEST_P(Flatten, KeepsTransientFailuresApart) {
    std::string tar = tarOf({{.name = "f", .body = pseudoRandom(30000, 4)}});
    std::string blob = gzip(tar);
    auto image = [&](std::shared_ptr<FakeLayer> l) {
        FakeImage img;
        img.ls = {l};
        // The single diff_id is the true hash of tar, so only the injected faults can fail a run.
        img.cfg.diffIDs = {*imagestore::Hash::parse(sha256(tar))};
        return img;
    };
    const std::string d = sha256(blob);

    auto l = memoryLayer(blob);
    l->openErr = base::Error("open blobs/x: no such file or directory");
    // An error opening the blob is transient, reported with the full digest under the "flattening
    // image" prefix.
    auto st = run(image(l));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "flattening image: layer 0 " + d + ": opening blob: open blobs/x: no such file or directory");
    EXPECT_TRUE(st.error().is<imagestore::transientError>());
    EXPECT_FALSE(st.error().is<ContentError>());

    l = memoryLayer(blob);
    l->sizeErr = base::Error("no size");
    st = run(image(l));
    EXPECT_EQ(st.error().message(), "flattening image: layer 0 " + d + ": size: no size");

    l = memoryLayer(blob);
    l->reader = [blob] {
        // MemoryReader passes n to this callback; returning a failure when n is 2 makes that read
        // fail.
        return std::make_unique<MemoryReader>(blob, [](std::size_t n) { return n == 2 ? failing("i/o error") : base::Status{}; });
    };
    st = run(image(l));
    EXPECT_EQ(st.error().message(), "flattening image: layer 0 " + d + ": reading blob: i/o error");
    EXPECT_FALSE(st.error().is<ContentError>());

    // A read error once the whole blob was read: a blob that does not match
    // is blamed, one that matches is not.
    std::string wrong = blob;
    wrong[wrong.size() - 5] ^= 1;  // in the gzip trailer
    // blob.size() / 4096 rounded up, e.g. 10000 bytes gives 3, used as the number of the read that
    // fails.
    const std::size_t lastRead = (blob.size() + 4095) / 4096;
    for (const std::string* stored : {&wrong, &blob}) {
        l = memoryLayer(blob);
        // The layer still names blob's digest; only the bytes read differ.
        l->reader = [data = *stored, lastRead] {
            return std::make_unique<MemoryReader>(
                data, [lastRead](std::size_t n) { return n == lastRead ? failing("i/o error") : base::Status{}; });
        };
        st = run(image(l));
        ASSERT_FALSE(st);
        // A blob already seen to differ from its digest is blamed even though the read then
        // failed; a matching one leaves the i/o error as it is.
        if (stored == &wrong) {
            ASSERT_TRUE(contentOf(st)) << st.error().message();
            EXPECT_EQ(contentOf(st)->Rule, "digest mismatch");
        } else {
            EXPECT_EQ(st.error().message(), "flattening image: layer 0 " + d + ": reading blob: i/o error");
        }
    }

    l = memoryLayer(blob);
    l->digestErr = base::Error("bad digest");
    st = run(image(l));
    // A layer whose digest cannot be had fails without the "flattening image" prefix.
    EXPECT_EQ(st.error().message(), "layer 0 digest: bad digest");

    FakeImage img = image(memoryLayer(blob));
    img.layersErr = base::Error("no manifest");
    EXPECT_EQ(run(img).error().message(), "listing layers: no manifest");
    img = image(memoryLayer(blob));
    img.configErr = base::Error("no config");
    EXPECT_EQ(run(img).error().message(), "reading config: no config");
}

TEST_P(Flatten, ChecksTheConfigAndDigestAlgorithms) {
    std::string tar = tarOf({{.name = "f"}});
    TempDir tmp;
    LayoutWriter w(tmp.path() + "/l");
    w.writeIndex({w.image({layer(Comp::Gzip, tar), layer(Comp::Gzip, tar)}, "linux", "amd64",
                          std::vector<std::string>{sha256(tar), sha256(tar), sha256(tar)})});
    auto found = imagestore::amd64Image(w.dir());
    ASSERT_TRUE(found);
    auto st = run(*found->image);
    EXPECT_EQ(st.error().message(), "image: config lists 3 diff_ids for 2 layers");
    // Too many diff_ids is an image-level fault, reported with layer -1.
    EXPECT_EQ(contentOf(st)->Layer, -1);

    // A sha512 layer fails before any of its bytes is read.
    auto good = memoryLayer(gzip(tar));
    auto other = std::make_shared<FakeLayer>();
    other->hash = *imagestore::Hash::parse("sha512:" + std::string(128, 'a'));
    // The reader factory adds a test failure if it is ever called.
    other->reader = [] {
        ADD_FAILURE() << "the blob was read";
        return std::make_unique<MemoryReader>("");
    };
    FakeImage img;
    img.ls = {good, other};
    img.cfg.diffIDs = {*imagestore::Hash::parse(sha256(tar)), *imagestore::Hash::parse(sha256(tar))};
    st = run(img);
    EXPECT_EQ(st.error().message(), "layer 1 sha512:aaaaaaaaaaaa\u2026: digest or diff_id is not sha256");
    img.ls = {good, good};
    // An md5 diff_id is refused by the same rule.
    img.cfg.diffIDs[0] = *imagestore::Hash::parse("md5:abc");
    EXPECT_EQ(contentOf(run(img))->Rule, "digest or diff_id is not sha256");
}

class FailingWriter : public base::Writer {
public:
    // Every write fails, so the first output the flatten writes ends the run.
    base::Status write(std::span<const char>) override { return base::fail("disk full"); }
};

TEST_P(Flatten, DestinationFailureIsNotBlamedOnTheImage) {
    TempDir tmp;
    auto found = imagestore::amd64Image(
        writeImage(tmp, {layer(Comp::Gzip, tarOf({{.name = "f", .body = pseudoRandom(600000, 5)}}))}));
    ASSERT_TRUE(found);
    FailingWriter w;
    // Called directly, since run() only writes to out_.
    auto st = imagestore::flattenWith(base::Context::background(), *found->image, w, kBig, opts());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "writing archive: disk full");
    EXPECT_FALSE(st.error().is<ContentError>());
}

TEST_P(Flatten, CancellationEndsTheRunWithTheContextError) {
    // A layer with faults too: cancellation still wins.
    std::string tar = tarOf({{.name = "f", .body = pseudoRandom(3 << 20, 6)}, {.name = "/abs"}});
    std::string blob = gzip(tar);
    auto ctx = base::Context::background().withCancel();
    auto l = memoryLayer(blob);
    l->reader = [blob, ctx] {
        return std::make_unique<MemoryReader>(blob, [ctx](std::size_t n) {
            // Cancels the shared context from inside the 20th read of the top layer.
            if (n == 20) ctx.cancel();
            return base::Status{};
        });
    };
    // The top layer, read first, cancels; the one below is never reached.
    FakeImage img;
    img.ls = {memoryLayer(blob), l};
    // The lower layer's diff_id is the hash of "x", another fault that must not surface.
    img.cfg.diffIDs = {*imagestore::Hash::parse(sha256("x")), *imagestore::Hash::parse(sha256(tar))};
    const int before = threadCount();
    // The second run starts with a context already cancelled and must fail the same way; the
    // thread count shows no thread outlives a run.
    for (int i = 0; i < 2; i++) {
        auto st = run(img, kBig, ctx);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is<base::Cancelled>()) << st.error().message();
        EXPECT_FALSE(st.error().is<ContentError>());
        EXPECT_EQ(st.error().message(), "flattening image: context canceled");
        EXPECT_EQ(threadCount(), before);
    }
    // A deadline ends the run the same way.
    auto past = base::Context::background().withTimeout(std::chrono::nanoseconds(0));
    auto st = run(img, kBig, past);
    EXPECT_TRUE(st.error().is<base::DeadlineExceeded>());
}

// Cancelling from another thread while layers stream.
TEST_P(Flatten, CancellationFromAnotherThread) {
    std::string tar = tarOf({{.name = "f", .body = pseudoRandom(8 << 20, 7)}});
    std::string blob = zstd(tar);
    auto ctx = base::Context::background().withCancel();
    // Set by the first read, so the cancel comes while the layer streams.
    std::atomic<bool> started{false};
    auto l = memoryLayer(blob);
    l->reader = [blob, &started] {
        return std::make_unique<MemoryReader>(blob, [&started](std::size_t) {
            started = true;
            // A 200 µs pause per read keeps the 8 MiB layer streaming long enough for the cancel
            // to land mid-run.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return base::Status{};
        });
    };
    FakeImage img;
    img.ls = {l};
    img.cfg.diffIDs = {*imagestore::Hash::parse(sha256(tar))};
    // started and ctx are captured by reference; the thread is joined before they leave scope.
    std::thread canceller([&] {
        while (!started) std::this_thread::yield();
        ctx.cancel();
    });
    auto st = run(img, kBig, ctx);
    // Joined before the asserts, which may return early.
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is<base::Cancelled>()) << st.error().message();
    EXPECT_FALSE(st.error().is<ContentError>());
}

}  // namespace

// A layout's blob that is a FIFO is refused at once; it never waits for a
// writer.
TEST(FlattenLayout, ABlobThatIsAFifoIsRefusedWithoutWaiting) {
    TempDir tmp;
    LayerRecipe l = layer(Comp::Gzip, tarOf({{.name = "f", .body = "x"}}));
    std::string dir = writeImage(tmp, {l});
    auto found = imagestore::amd64Image(dir);
    ASSERT_TRUE(found) << found.error().message();
    // substr(7) strips "sha256:" to give the blob file's name.
    std::string blob = dir + "/blobs/sha256/" + sha256(l.stored).substr(7);
    ASSERT_EQ(::unlink(blob.c_str()), 0);
    ASSERT_EQ(::mkfifo(blob.c_str(), 0600), 0);
    class Discard : public base::Writer {
        base::Status write(std::span<const char>) override { return {}; }
    } sink;
    // Flatten runs on another thread so that a blocked open cannot hang the test past the 5-second
    // wait.
    auto done = std::async(std::launch::async, [&] {
        return imagestore::Flatten(base::Context::background(), *found->image, sink, kBig);
    });
    if (done.wait_for(5s) != std::future_status::ready) {
        // Let the blocked open go on, so that the test ends.
        int fd = ::open(blob.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        FAIL() << "Flatten waited for a writer of the FIFO";
    }
    auto st = done.get();
    ASSERT_FALSE(st);
    // The fault lies in the filesystem, not the image, so it is not a ContentError.
    EXPECT_FALSE(st.error().is<ContentError>()) << st.error().message();
    EXPECT_NE(st.error().message().find("not a regular file"), std::string::npos) << st.error().message();
}

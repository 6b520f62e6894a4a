/*
 * Reads and writes tar archives. TarReader pulls 512-byte blocks from a ByteSource, folding pax
 * ('x'), GNU long-name ('L', 'K') and old GNU sparse-extension blocks into the one TarHeader they
 * describe. It then hands the entry's content out as spans of the source's own pieces. remain_ and
 * pad_ carry the unread content and padding of the current entry between calls, and next() skips
 * them before reading the following header. The writer side builds ustar blocks with a checksum.
 * Values that do not fit a field are written as 0 or cut short, and an 'x' entry placed before the
 * block carries them as pax records.
 */
#include "imagestore/tar.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/path.h"

namespace imagestore {

namespace {

// Longest pax or GNU long-name payload accepted; real names are far shorter.
constexpr std::int64_t kMaxSpecial = 1 << 20;

base::Error headerError() { return base::Error("invalid tar header"); }
base::Error unexpectedEOF() { return base::Error("unexpected EOF"); }

// A view of len bytes at offset off in a header block; the caller keeps off + len within
// kTarBlock.
std::string_view field(const char* blk, std::size_t off, std::size_t len) { return {blk + off, len}; }

// A string field ends at its first NUL.
std::string cstr(std::string_view f) {
    // With no NUL the whole field is the string, because substr(0, npos) keeps everything.
    auto nul = f.find('\0');
    return std::string(f.substr(0, nul));
}

// An all-zero block marks the end of the archive.
bool isZero(const char* blk) {
    for (std::size_t i = 0; i < kTarBlock; i++)
        if (blk[i]) return false;
    return true;
}

// Octal with surrounding spaces and NULs, or GNU base-256 when the high bit
// of the first byte is set.
std::optional<std::int64_t> parseNumeric(std::string_view f) {
    // Base-256 form: bit 0x80 of the first byte flags it and bit 0x40 flags a negative value. A
    // negative value's bytes are inverted so they can be read as a magnitude, then the result is
    // inverted back. For example, an 8-byte field 80 00 00 00 00 00 01 00 gives 256.
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
        unsigned char inv = (static_cast<unsigned char>(f[0]) & 0x40) ? 0xff : 0;
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < f.size(); i++) {
            unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
            if (i == 0) c &= 0x7f;
            // Refuses a shift that would push bits out of the 64-bit accumulator, so fields longer
            // than 8 significant bytes fail instead of wrapping.
            if (x >> 56) return std::nullopt;
            x = x << 8 | c;
        }
        if (x >> 63) return std::nullopt;
        return inv ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
    }
    while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
    // A field of only spaces and NULs counts as 0.
    if (f.empty()) return 0;
    std::uint64_t v = 0;
    // Octal after trimming, and it must fill the trimmed field exactly. For example, "0000644\0"
    // gives 420, while "0000648" fails at the 8.
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 8);
    if (ec != std::errc() || p != f.data() + f.size() || v > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Plain decimal: from_chars accepts a leading '-' but no '+' or spaces, and any bytes left over
// make the value invalid.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The stored sum is computed with the 8 checksum bytes counted as spaces. Some writers sum the
// bytes as signed chars, so both the unsigned and the signed total are accepted.
bool checksumOK(const char* blk) {
    auto want = parseNumeric(field(blk, 148, 8));
    if (!want) return false;
    std::int64_t u = 0, s = 0;
    for (std::size_t i = 0; i < kTarBlock; i++) {
        unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(blk[i]);
        u += c;
        s += static_cast<signed char>(c);
    }
    return *want == u || *want == s;
}

using Records = std::vector<std::pair<std::string, std::string>>;

// Each pax record is "len key=value\n", and len counts the whole record, its own digits included.
// For example, "16 path=foo/bar\n" is 2 + 1 + 12 + 1 = 16 bytes.
base::Status parseRecords(std::string_view s, Records& out) {
    while (!s.empty()) {
        auto sp = s.find(' ');
        if (sp == std::string_view::npos) return base::fail("invalid pax record");
        auto n = parseDecimal(s.substr(0, sp));
        // Requires a positive length that stays inside the data and reaches past the space.
        // Without this, the substr and remove_prefix below could run past the end or produce an
        // empty record.
        if (!n || *n < 5 || *n > static_cast<std::int64_t>(s.size()) || *n <= static_cast<std::int64_t>(sp + 1))
            return base::fail("invalid pax record");
        std::string_view rec = s.substr(sp + 1, static_cast<std::size_t>(*n) - sp - 1);
        s.remove_prefix(static_cast<std::size_t>(*n));
        // Since len > sp + 1, rec holds at least one byte, so back() is valid here.
        if (rec.back() != '\n') return base::fail("invalid pax record");
        rec.remove_suffix(1);
        auto eq = rec.find('=');
        if (eq == std::string_view::npos || eq == 0) return base::fail("invalid pax record");
        std::string_view k = rec.substr(0, eq), v = rec.substr(eq + 1);
        if (k.find('\0') != std::string_view::npos) return base::fail("invalid pax record");
        // Names must not hold NULs because they are later written into NUL-terminated header
        // fields. Other values, such as extended attributes, may hold them.
        if ((k == "path" || k == "linkpath" || k == "uname" || k == "gname") && v.find('\0') != std::string_view::npos)
            return base::fail("invalid pax record");
        // A repeated key keeps only its last value, moved to the end of the list.
        auto same = std::find_if(out.begin(), out.end(), [&](auto& r) { return r.first == k; });
        if (same != out.end()) out.erase(same);
        out.emplace_back(k, v);
    }
    return {};
}

// Seconds of a pax time ("[-]digits[.digits]").
std::optional<std::int64_t> paxSeconds(std::string_view v) {
    // The fraction must be digits but is dropped. For example, "12.5" gives 12, and "-1.5" gives
    // -1.
    auto dot = v.find('.');
    auto secs = parseDecimal(v.substr(0, dot));
    if (!secs) return std::nullopt;
    if (dot != std::string_view::npos)
        for (char c : v.substr(dot + 1))
            if (c < '0' || c > '9') return std::nullopt;
    return secs;
}

// Applies the records of an extended header to the entry.
base::Status applyRecords(const Records& recs, TarHeader& h) {
    // Runs after the GNU long names are applied, so a pax path or linkpath wins over them. A pax
    // size replaces the size from the ustar field.
    for (auto& [k, v] : recs) {
        if (k == "path") {
            h.name = v;
        } else if (k == "linkpath") {
            h.linkname = v;
        } else if (k == "uname") {
            h.uname = v;
        } else if (k == "gname") {
            h.gname = v;
        } else if (k == "uid" || k == "gid") {
            auto n = parseDecimal(v);
            if (!n) return base::fail("invalid pax record");
            (k == "uid" ? h.uid : h.gid) = *n;
        } else if (k == "size") {
            auto n = parseDecimal(v);
            if (!n || *n < 0) return base::fail("invalid pax record");
            h.size = *n;
        } else if (k == "mtime") {
            auto n = paxSeconds(v);
            if (!n) return base::fail("invalid pax record");
            h.mtime = *n;
            // The text is kept only when it has a fraction, so the writer can repeat it exactly.
            // Whole seconds fit the integer field.
            h.mtimeText = v.find('.') != std::string::npos ? v : std::string();
        } else if (k.starts_with("GNU.sparse.")) {
            // Any GNU sparse map is refused instead of being expanded.
            return base::fail("sparse files are not supported");
        } else {
            // Keys without a field of their own, such as atime, ctime and extended attributes, are
            // kept in order so the writer can emit them again.
            if ((k == "atime" || k == "ctime") && !paxSeconds(v)) return base::fail("invalid pax record");
            h.records.emplace_back(k, v);
        }
    }
    return {};
}

// Types whose entries carry no content.
bool headerOnly(char t) { return t == '1' || t == '2' || t == '3' || t == '4' || t == '5' || t == '6'; }

}  // namespace

// The source's next piece becomes cur_; an empty piece sets end.
base::Status TarReader::fetch(bool& end) {
    auto r = src_.next();
    if (!r) return base::fail(r.error());
    end = r->empty();
    cur_ = *r;
    return {};
}

// When cur_ holds a whole block, the block is returned in place without copying. Otherwise it is
// put together in scratch_ from as many pieces as it takes. Either pointer is valid only until the
// next call that reads from the source.
base::Result<const char*> TarReader::block() {
    if (cur_.size() >= kTarBlock) {
        const char* p = cur_.data();
        cur_ = cur_.subspan(kTarBlock);
        return p;
    }
    std::size_t have = 0;
    while (have < kTarBlock) {
        if (cur_.empty()) {
            bool end = false;
            if (auto st = fetch(end); !st) return base::fail(st.error());
            if (end) {
                // A source that ends exactly on a block boundary is a clean end, so the caller
                // gets nullptr. Ending partway through a block is an error.
                if (have == 0) return nullptr;
                return base::fail(unexpectedEOF());
            }
            continue;
        }
        std::size_t take = std::min(cur_.size(), kTarBlock - have);
        std::memcpy(scratch_ + have, cur_.data(), take);
        cur_ = cur_.subspan(take);
        have += take;
    }
    return scratch_;
}

// Drops n bytes across piece boundaries; running out before n bytes is an error.
base::Status TarReader::skip(std::uint64_t n) {
    while (n > 0) {
        if (cur_.empty()) {
            bool end = false;
            if (auto st = fetch(end); !st) return st;
            if (end) return base::fail(unexpectedEOF());
        }
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(cur_.size(), n));
        cur_ = cur_.subspan(take);
        n -= take;
    }
    return {};
}

// Fetches at most one new piece per call, so a call may return fewer bytes than remain. The caller
// loops until it gets an empty span. Padding is left for next() to skip.
base::Result<std::span<const char>> TarReader::read(std::size_t max) {
    if (remain_ == 0 || max == 0) return std::span<const char>();
    if (cur_.empty()) {
        bool end = false;
        if (auto st = fetch(end); !st) return base::fail(st.error());
        if (end) return base::fail(unexpectedEOF());
    }
    // The span is taken from the smallest of the piece, the entry's remaining content and max.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({cur_.size(), remain_, max}));
    auto out = cur_.first(take);
    cur_ = cur_.subspan(take);
    remain_ -= take;
    return out;
}

// Reads a meta entry's whole content into a string. It relies on next() having set remain_ and
// pad_ for this entry, and it skips the padding so the following block is the next header.
base::Result<std::string> TarReader::special(std::int64_t size) {
    if (size > kMaxSpecial) return base::fail("header field too long");
    std::string out;
    while (remain_ > 0) {
        auto piece = read();
        if (!piece) return base::fail(piece.error());
        out.append(piece->data(), piece->size());
    }
    if (auto st = skip(pad_); !st) return base::fail(st.error());
    pad_ = 0;
    return out;
}

// Drops whatever is buffered and pending, then pulls pieces until the source reports its end.
base::Status TarReader::drain() {
    cur_ = {};
    remain_ = pad_ = 0;
    for (;;) {
        bool end = false;
        if (auto st = fetch(end); !st) return st;
        if (end) return {};
    }
}

// Whatever the caller left unread of the previous entry (content plus padding) is skipped first,
// so the loop starts on a header block.
base::Result<bool> TarReader::next(TarHeader& h) {
    if (auto st = skip(remain_ + pad_); !st) return base::fail(st.error());
    remain_ = pad_ = 0;
    // done_ stays set, so every call after the end returns false without reading.
    if (done_) return false;

    Records pax;
    std::optional<std::string> longName, longLink;
    // Set once a meta entry has been read. An archive ending after one has no entry to attach it
    // to, so that end is reported as a truncation.
    bool pending = false;
    for (;;) {
        auto b = block();
        if (!b) return base::fail(b.error());
        const char* blk = *b;
        if (!blk) {
            if (pending) return base::fail(unexpectedEOF());
            done_ = true;
            return false;
        }
        // An end marker may be followed by a second zero block or by nothing. A non-zero block
        // there is rejected.
        if (isZero(blk)) {
            auto b2 = block();
            if (!b2) return base::fail(b2.error());
            if (*b2 && !isZero(*b2)) return base::fail(headerError());
            done_ = true;
            return false;
        }
        if (!checksumOK(blk)) return base::fail(headerError());

        std::string_view magic = field(blk, 257, 6), version = field(blk, 263, 2);
        // The POSIX magic is "ustar\0" with version "00", while old GNU archives use "ustar " with
        // " \0". Only these two forms have the owner names and device numbers read below.
        const bool ustar = magic == std::string_view("ustar\0", 6) && version == "00";
        const bool gnu = magic == "ustar " && version == std::string_view(" \0", 2);

        h = TarHeader();
        h.typeflag = blk[156];
        h.name = cstr(field(blk, 0, 100));
        h.linkname = cstr(field(blk, 157, 100));
        auto mode = parseNumeric(field(blk, 100, 8)), uid = parseNumeric(field(blk, 108, 8)),
             gid = parseNumeric(field(blk, 116, 8)), size = parseNumeric(field(blk, 124, 12)),
             mtime = parseNumeric(field(blk, 136, 12));
        if (!mode || !uid || !gid || !size || !mtime || *size < 0) return base::fail(headerError());
        h.mode = *mode;
        h.uid = *uid;
        h.gid = *gid;
        h.size = *size;
        h.mtime = *mtime;
        if (ustar || gnu) {
            h.uname = cstr(field(blk, 265, 32));
            h.gname = cstr(field(blk, 297, 32));
            auto major = parseNumeric(field(blk, 329, 8)), minor = parseNumeric(field(blk, 337, 8));
            if (!major || !minor) return base::fail(headerError());
            h.devmajor = *major;
            h.devminor = *minor;
        }
        if (ustar) {
            // The star variant keeps times in the tail of the prefix field.
            bool star = field(blk, 508, 4) == std::string_view("tar\0", 4);
            // Only POSIX ustar joins the prefix field to the name; in GNU headers that area holds
            // other data. For example, prefix "usr/share" and name "doc" give "usr/share/doc".
            std::string prefix = cstr(field(blk, 345, star ? 131 : 155));
            if (!prefix.empty()) h.name = prefix + "/" + h.name;
        }
        // An old GNU sparse header with its isextended byte set is followed by more sparse-map
        // blocks.
        bool oldSparseExt = gnu && h.typeflag == 'S' && blk[482] != 0;

        // Set before the switch so special() knows how much content a meta entry has.
        remain_ = static_cast<std::uint64_t>(h.size);
        pad_ = tarPadding(h.size);
        switch (h.typeflag) {
        case 'x': {
            auto data = special(h.size);
            if (!data) return base::fail(data.error());
            if (auto st = parseRecords(*data, pax); !st) return base::fail(st.error());
            // The pax records and long names wait in locals until the real header arrives, and are
            // then applied to it.
            pending = true;
            continue;
        }
        case 'L':
        case 'K': {
            auto data = special(h.size);
            if (!data) return base::fail(data.error());
            (h.typeflag == 'L' ? longName : longLink) = cstr(*data);
            pending = true;
            continue;
        }
        // A global header is returned as an entry of its own with its records. Size 0 means next()
        // skips nothing more.
        case 'g': {
            auto data = special(h.size);
            if (!data) return base::fail(data.error());
            Records recs;
            if (auto st = parseRecords(*data, recs); !st) return base::fail(st.error());
            h.records = std::move(recs);
            h.size = 0;
            return true;
        }
        default: break;
        }

        if (longName) h.name = *longName;
        if (longLink) h.linkname = *longLink;
        if (auto st = applyRecords(pax, h); !st) return base::fail(st.error());
        // An old-style type NUL means a regular file, or a directory when the name ends with '/'.
        if (h.typeflag == '\0') h.typeflag = h.name.ends_with('/') ? '5' : '0';
        if (oldSparseExt) {
            // Extension blocks of the sparse map precede the content.
            for (;;) {
                auto ext = block();
                if (!ext) return base::fail(ext.error());
                if (!*ext) return base::fail(unexpectedEOF());
                // Byte 504 of each extension block says whether another one follows.
                if ((*ext)[504] == 0) break;
            }
        }
        // Links, devices, directories and fifos have no content, so any size they declare is
        // ignored. Otherwise the reader would skip that many bytes of the following entries.
        if (headerOnly(h.typeflag)) h.size = 0;
        remain_ = static_cast<std::uint64_t>(h.size);
        pad_ = tarPadding(h.size);
        return true;
    }
}

// ---- writing ----

namespace {

// Copies at most len bytes and writes no terminator. Blocks start zeroed, so a shorter string ends
// in NULs, and a string of exactly len bytes fills the field.
void putString(char* blk, std::size_t off, std::size_t len, std::string_view s) {
    std::memcpy(blk + off, s.data(), std::min(len, s.size()));
}

// A field of len bytes holds len - 1 digits. For len 8 that allows values below 2^21, and for len
// 12 values below 2^33. From 21 digits up, every non-negative int64 fits.
bool fitsOctal(std::int64_t v, std::size_t len) {
    // len - 1 octal digits and a NUL.
    return v >= 0 && (len - 1 >= 21 || v < (std::int64_t{1} << (3 * (len - 1))));
}

// A value that does not fit is written as 0. The callers then carry the real value in a pax
// record.
void putOctal(char* blk, std::size_t off, std::size_t len, std::int64_t v) {
    if (!fitsOctal(v, len)) v = 0;
    char* p = blk + off;
    std::size_t digits = len - 1;
    for (std::size_t i = digits; i-- > 0;) {
        p[i] = static_cast<char>('0' + (v & 7));
        v >>= 3;
    }
    p[digits] = '\0';
}

// Used for device numbers, which fall back to base-256 instead of to a pax record.
void putNumeric(char* blk, std::size_t off, std::size_t len, std::int64_t v) {
    if (fitsOctal(v, len)) return putOctal(blk, off, len, v);
    // GNU base-256, two's complement.
    auto u = static_cast<std::uint64_t>(v);
    // Fills the bytes from the last one back, shifting ones in for a negative value so that it
    // stays two's complement.
    for (std::size_t i = len; i-- > 1;) {
        blk[off + i] = static_cast<char>(u & 0xff);
        u = v < 0 ? (u >> 8) | (std::uint64_t{0xff} << 56) : u >> 8;
    }
    // The first byte then holds the base-256 flag: 0x80 for a positive value, 0xff for a negative
    // one. parseNumeric reads both forms.
    blk[off] = static_cast<char>(v < 0 ? 0xff : 0x80);
}

// Every block written is stamped with the POSIX magic. The checksum is summed with its own field
// set to spaces, as checksumOK expects.
void finishBlock(char* blk) {
    std::memcpy(blk + 257, "ustar\0" "00", 8);
    std::memset(blk + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kTarBlock; i++) sum += static_cast<unsigned char>(blk[i]);
    char buf[8];
    // The greatest possible sum, 512 * 255 = 130560, is below 0777777, so six octal digits always
    // hold it. They are followed by a NUL and a space.
    std::snprintf(buf, sizeof buf, "%06o", sum & 0777777);
    std::memcpy(blk + 148, buf, 6);
    blk[154] = '\0';
    blk[155] = ' ';
}

// Splits a long name into the ustar prefix and name fields when it can.
bool splitName(std::string_view name, std::string_view& prefix, std::string_view& base) {
    // A split is only tried for names over 100 bytes. The prefix is at most 155 bytes and the
    // slash between is dropped, so at most 156 bytes are searched for the slash.
    std::size_t length = name.size();
    if (length <= 100) return false;
    if (length > 156) length = 156;
    else if (name[length - 1] == '/') length--;
    auto i = name.substr(0, length).rfind('/');
    // Splitting at the very first byte would leave an empty prefix, which readers treat as no
    // prefix.
    if (i == std::string_view::npos || i == 0) return false;
    std::size_t nlen = name.size() - i - 1;
    // For example, a 60-byte directory, a slash and a 59-byte file name (120 bytes) split at 60,
    // giving prefix = the directory and base = the file name.
    if (nlen > 100 || nlen == 0 || i > 155) return false;
    prefix = name.substr(0, i);
    base = name.substr(i + 1);
    return true;
}

void appendRecord(std::string& out, std::string_view k, std::string_view v) {
    std::size_t body = 1 + k.size() + 1 + v.size() + 1;  // " k=v\n"
    // The length prefix counts its own digits, so the length is found by iteration. For k = "path"
    // and v = "foo/bar", body is 14: n = 15 gives 2 + 14 = 16, and n = 16 gives 2 + 14 = 16, which
    // holds.
    std::size_t n = body + 1;
    while (std::to_string(n).size() + body != n) n = std::to_string(n).size() + body;
    out += std::to_string(n);
    out += ' ';
    out += k;
    out += '=';
    out += v;
    out += '\n';
}

}  // namespace

// For example, size 1000 leaves 1000 % 512 = 488, so 24 zero bytes follow. Size 1024 needs none.
std::size_t tarPadding(std::int64_t size) {
    return static_cast<std::size_t>((kTarBlock - static_cast<std::uint64_t>(size) % kTarBlock) % kTarBlock);
}

// The pax data is collected while the ustar fields are filled. The fields get values cut down to
// fit, and the records carry the full ones.
void appendTarHeader(std::string& out, const TarHeader& h) {
    char blk[kTarBlock] = {};
    std::string pax;

    std::string_view prefix, base;
    if (h.name.size() <= 100) {
        putString(blk, 0, 100, h.name);
    } else if (splitName(h.name, prefix, base)) {
        putString(blk, 0, 100, base);
        putString(blk, 345, 155, prefix);
    } else {
        // The name field still gets the first 100 bytes, for readers that ignore pax.
        appendRecord(pax, "path", h.name);
        putString(blk, 0, 100, h.name);
    }
    putString(blk, 157, 100, h.linkname);
    if (h.linkname.size() > 100) appendRecord(pax, "linkpath", h.linkname);
    putString(blk, 265, 32, h.uname);
    if (h.uname.size() > 32) appendRecord(pax, "uname", h.uname);
    putString(blk, 297, 32, h.gname);
    if (h.gname.size() > 32) appendRecord(pax, "gname", h.gname);

    // The mask keeps the mode within 7 octal digits, so it always fits and needs no record.
    putOctal(blk, 100, 8, h.mode & 07777777);
    putOctal(blk, 108, 8, h.uid);
    if (!fitsOctal(h.uid, 8)) appendRecord(pax, "uid", std::to_string(h.uid));
    putOctal(blk, 116, 8, h.gid);
    if (!fitsOctal(h.gid, 8)) appendRecord(pax, "gid", std::to_string(h.gid));
    putOctal(blk, 124, 12, h.size);
    if (!fitsOctal(h.size, 12)) appendRecord(pax, "size", std::to_string(h.size));
    putOctal(blk, 136, 12, h.mtime);
    // A fractional mtime is written as its text even when the integer fits, so the fraction is not
    // lost.
    if (!h.mtimeText.empty()) appendRecord(pax, "mtime", h.mtimeText);
    else if (!fitsOctal(h.mtime, 12)) appendRecord(pax, "mtime", std::to_string(h.mtime));
    blk[156] = h.typeflag;
    // Only character and block devices carry device numbers; every other type gets zeros.
    if (h.typeflag == '3' || h.typeflag == '4') {
        putNumeric(blk, 329, 8, h.devmajor);
        putNumeric(blk, 337, 8, h.devminor);
    } else {
        putOctal(blk, 329, 8, 0);
        putOctal(blk, 337, 8, 0);
    }
    // The records kept by the reader are written back, so extended attributes and access and
    // change times survive.
    for (auto& [k, v] : h.records) appendRecord(pax, k, v);

    if (!pax.empty()) {
        char xb[kTarBlock] = {};
        // The 'x' entry's name is built from the entry's last path element. It goes before the
        // entry's own block, followed by the records and their padding.
        std::string xname = "PaxHeaders.0/" + std::string(base::baseName(h.name));
        putString(xb, 0, 100, xname);
        putOctal(xb, 100, 8, 0644);
        putOctal(xb, 108, 8, 0);
        putOctal(xb, 116, 8, 0);
        putOctal(xb, 124, 12, static_cast<std::int64_t>(pax.size()));
        putOctal(xb, 136, 12, 0);
        xb[156] = 'x';
        finishBlock(xb);
        out.append(xb, kTarBlock);
        out += pax;
        out.append(tarPadding(static_cast<std::int64_t>(pax.size())), '\0');
    }
    finishBlock(blk);
    out.append(blk, kTarBlock);
}

// Writes a header block only, with no content following it.
std::string markerHeader(std::string_view name) {
    char blk[kTarBlock] = {};
    putString(blk, 0, 100, name);
    putOctal(blk, 100, 8, 0600);
    putOctal(blk, 108, 8, 0);
    putOctal(blk, 116, 8, 0);
    putOctal(blk, 124, 12, 0);
    putOctal(blk, 136, 12, 0);
    blk[156] = '0';
    finishBlock(blk);
    return std::string(blk, kTarBlock);
}

}  // namespace imagestore

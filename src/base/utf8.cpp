/*
 * Decodes and encodes UTF-8 one code point at a time, and builds counting, validation, case
 * mapping and trimming on that decoder. decodeRune is the one place that judges bytes; every loop
 * here advances by the len it reports, so an invalid byte always moves the cursor by exactly one
 * and each loop ends. Case mapping for non-ASCII goes through one C.UTF-8 locale opened on first
 * use. When that locale cannot be opened, ASCII is still mapped by hand and other code points are
 * left as they are.
 */
#include "base/utf8.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace base {

// Only shortest forms pass. Leads C0, C1 and F5 to FF match no branch, overlong E0 and F0 forms
// are caught by the range checks after decoding, and surrogates are refused. Example: E2 82 AC
// gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC with len 3. A truncated or rejected sequence keeps
// len at 1, so the caller skips only the lead byte.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    std::size_t n = s.size() - i;
    unsigned char c0 = b(0);
    len = 1;
    if (c0 < 0x80) return c0;
    // cont tests k against the bytes left, so a sequence cut off by the end of s never reads past
    // it.
    auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
    if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
        len = 2;
        return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
    }
    if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
        char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
        len = 3;
        return r;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
        len = 4;
        return r;
    }
    return kRuneError;
}

void appendRune(std::string& out, char32_t r) {
    // Out-of-range values and surrogates are written as U+FFFD instead of as bytes that decodeRune
    // would refuse.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0, len = 0; i < s.size(); i += len, ++n) {
        // ASCII skips the decoder; the count is the same, only the call is saved.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            len = 1;
            continue;
        }
        decodeRune(s, i, len);
    }
    return n;
}

bool validUTF8(std::string_view s) {
    // A byte is invalid exactly when kRuneError comes back with len 1; a correctly encoded U+FFFD
    // comes back with len 3 and passes.
    for (std::size_t i = 0, len = 0; i < s.size(); i += len)
        if (decodeRune(s, i, len) == kRuneError && len == 1) return false;
    return true;
}

namespace {

// The C.UTF-8 locale carries Unicode's case mappings; it is opened once.
locale_t unicodeLocale() {
    // A function-local static is initialised once even under concurrent calls; a null result is
    // kept, and every caller tests loc before using it.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

std::string toLower(std::string_view s) {
    locale_t loc = unicodeLocale();
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            len = 1;
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
            continue;
        }
        char32_t r = decodeRune(s, i, len);
        // Invalid bytes are copied unchanged rather than becoming U+FFFD, so non-text bytes
        // survive lower-casing.
        if (r == kRuneError && len == 1) {
            out += s[i];
            continue;
        }
        if (loc) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
        appendRune(out, r);
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    locale_t loc = unicodeLocale();
    // Upper then lower: the letters with several forms (long s, final
    // sigma, the Kelvin sign) meet in one.
    auto fold = [loc](char32_t r) -> char32_t {
        if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
        if (!loc) return r;
        return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(r), loc), loc));
    };
    std::size_t i = 0, j = 0, la = 0, lb = 0;
    for (; i < a.size() && j < b.size(); i += la, j += lb) {
        char32_t ra = decodeRune(a, i, la), rb = decodeRune(b, j, lb);
        bool badA = ra == kRuneError && la == 1, badB = rb == kRuneError && lb == 1;
        // Two invalid bytes match only when they are the same byte; an invalid byte never matches
        // a decoded code point.
        if (badA || badB) {
            if (!(badA && badB && a[i] == b[j])) return false;
            continue;
        }
        if (ra != rb && fold(ra) != fold(rb)) return false;
    }
    // Both cursors must reach their ends together, so a text that is a proper prefix of the other
    // does not match.
    return i == a.size() && j == b.size();
}

bool isSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    std::size_t i = 0, len = 0;
    while (i < s.size() && isSpace(decodeRune(s, i, len))) i += len;
    // end is the byte after the last non-space code point seen, so trailing space is dropped
    // without decoding backwards. An all-space text leaves i and end at s.size() and yields an
    // empty view.
    std::size_t end = i;
    for (std::size_t j = i; j < s.size(); j += len)
        if (!isSpace(decodeRune(s, j, len))) end = j + len;
    return s.substr(i, end - i);
}

}  // namespace base

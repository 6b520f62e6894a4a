#include "base/utf8.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace base {

char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    std::size_t n = s.size() - i;
    unsigned char c0 = b(0);
    len = 1;
    if (c0 < 0x80) return c0;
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
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            len = 1;
            continue;
        }
        decodeRune(s, i, len);
    }
    return n;
}

bool validUTF8(std::string_view s) {
    for (std::size_t i = 0, len = 0; i < s.size(); i += len)
        if (decodeRune(s, i, len) == kRuneError && len == 1) return false;
    return true;
}

std::string toLower(std::string_view s) {
    // The C.UTF-8 locale carries Unicode's case mappings; it is opened once.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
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
        if (r == kRuneError && len == 1) {
            out += s[i];
            continue;
        }
        if (loc) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
        appendRune(out, r);
    }
    return out;
}

}  // namespace base

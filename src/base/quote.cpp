/*
 * Escapes text for messages and terminals. quote produces a double-quoted form that escapes
 * invalid UTF-8 bytes, quotes, backslashes and non-printable code points, using isPrint.
 * escapeControls escapes only controls and invalid bytes. Both walk the string rune by rune with
 * decodeRune and share appendEscape. shellQuote is separate and makes a single POSIX shell word.
 */
#include "base/quote.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {

bool isPrint(char32_t r) {
    // C0 controls and DEL.
    if (r < 0x20 || r == 0x7F) return false;
    if (r < 0x7F) return true;
    if (r < 0xA0) return false;  // C1 controls
    // Spaces other than the ASCII one, format characters, separators,
    // surrogates, private use and noncharacters are not printable.
    switch (r) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x8E2: case 0x1680:
    case 0x180E: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF: case 0x110BD: case 0x110CD: case 0xE0001:
        return false;
    default:
        break;
    }
    if (r >= 0x600 && r <= 0x605) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;
    if (r >= 0x202A && r <= 0x202E) return false;
    if (r >= 0x2060 && r <= 0x206F) return false;
    if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
    if (r >= 0xFFF0 && r <= 0xFFFB) return false;
    // Matches the last two code points of every plane; for example 0x1FFFF & 0xFFFE equals 0xFFFE.
    if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE/F
    if (r >= 0xFDD0 && r <= 0xFDEF) return false;
    if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
    if (r >= 0x1D173 && r <= 0x1D17A) return false;
    if (r >= 0xE0020 && r <= 0xE007F) return false;
    if (r >= 0xF0000) return false;  // supplementary private use
    // Values above 0x10FFFF are not code points.
    return r <= 0x10FFFF;
}

namespace {

// The escape of a code point that is not printable.
void appendEscape(std::string& out, char32_t r) {
    switch (r) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
        if (r < 0x20 || r == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        else if (r < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t r = decodeRune(s, i, len);
        // Only an error rune of length 1 counts as a single invalid byte, written as its value,
        // for example \xff. Other runes go through the checks below.
        if (r == kRuneError && len == 1) {
            out += fmt::format("\\x{:02x}", c);
            continue;
        }
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
            continue;
        }
        if (isPrint(r)) {
            out.append(s.substr(i, len));
            continue;
        }
        appendEscape(out, r);
    }
    out += '"';
    return out;
}

std::string escapeControls(std::string_view s, bool keepLayout) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t r = decodeRune(s, i, len);
        if (r == kRuneError && len == 1) {
            out += fmt::format("\\x{:02x}", c);
        } else if (isControl(r) && !(keepLayout && (r == '\n' || r == '\t'))) {
            appendEscape(out, r);
        } else {
            out.append(s.substr(i, len));
        }
    }
    return out;
}

std::string shellQuote(std::string_view s, std::string_view plain) {
    auto unquoted = [plain](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               plain.find(c) != std::string_view::npos;
    };
    // The empty string falls through and becomes ''.
    if (!s.empty() && std::all_of(s.begin(), s.end(), unquoted)) return std::string(s);
    std::string out = "'";
    for (char c : s) {
        // Example: it's becomes 'it'\''s'; the quote is closed, an escaped quote is added, and the
        // quote is reopened.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace base

/*
 * Writes JSON text by walking the value tree itself, appending to one string, so escaping and
 * number forms follow the header's rules; reading goes through the library's parser with its
 * exceptions turned into errors. encode recurses through arrays and objects and calls
 * appendJSONString for every string and key and appendFloat for each float.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {

void appendJSONString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // len is set for each character, 1 for ASCII and the decoded sequence's length otherwise, so i
    // always lands on the next character.
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            len = 1;
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '<': case '>': case '&':
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
            }
            continue;
        }
        char32_t r = decodeRune(s, i, len);
        // A byte that does not start valid UTF-8 decodes as kRuneError with length 1 and is
        // replaced; a correctly encoded U+FFFD has length 3 and is copied unchanged.
        if (r == kRuneError && len == 1) {
            out += "\\ufffd";
        } else if (r == 0x2028 || r == 0x2029) {
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
    }
    out += '"';
}

namespace {

void appendFloat(std::string& out, double f) {
    // NaN and the infinities have no JSON form and are written as null.
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    double a = std::fabs(f);
    char buf[64];
    std::to_chars_result r;
    // Scientific form only below 1e-6 or from 1e21 up, zero excluded: 0.000001 stays fixed and
    // 1e21 becomes 1e+21.
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (sci) {
        // 1e-07 is written 1e-7.
        auto e = s.find("e-0");
        if (e != std::string::npos) s.erase(e + 2, 1);
    }
    out += s;
}

void encode(std::string& out, const Json& v, bool indent, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += fmt::format("{}", v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += fmt::format("{}", v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: appendFloat(out, v.get<double>()); break;
    case Json::value_t::string: appendJSONString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
        if (v.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            // With indent, each element starts its own line two blanks deeper than its bracket,
            // and the closing bracket returns to the bracket's depth; empty containers stay on one
            // line.
            if (indent) newline(depth + 1);
            encode(out, e, indent, depth + 1);
        }
        if (indent) newline(depth);
        out += ']';
        break;
    }
    case Json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            if (!first) out += ',';
            first = false;
            if (indent) newline(depth + 1);
            appendJSONString(out, k);
            out += indent ? ": " : ":";
            encode(out, e, indent, depth + 1);
        }
        if (indent) newline(depth);
        out += '}';
        break;
    }
    case Json::value_t::binary:
    // Binary data and discarded values have no JSON text and come out as null.
    case Json::value_t::discarded: out += "null"; break;
    }
}

}  // namespace

std::string encodeJSON(const Json& v, bool indent) {
    std::string out;
    encode(out, v, indent, 0);
    return out;
}

Result<Json> decodeFirstJSON(std::string_view text) {
    try {
        // Stream extraction stops after one complete value, so trailing text is never examined,
        // unlike Json::parse below.
        std::istringstream in{std::string(text)};
        Json v;
        in >> v;
        return v;
    } catch (const std::exception& e) {
        return failf("{}", e.what());
    }
}

Result<Json> decodeJSON(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        return failf("{}", e.what());
    }
}

}  // namespace base

namespace base::rec {

const char* jsonTypeName(const Json& j) {
    switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Integer, unsigned and float numbers, and any kind not listed, all name themselves number.
    default: return "number";
    }
}

}  // namespace base::rec

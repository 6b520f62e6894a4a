#include "base/url.h"

#include "base/quote.h"

namespace base {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::string escape(std::string_view s, bool query) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool keep = isUnreserved(c);
        if (!query && !keep) {
            switch (c) {
                case ':':
                case '@':
                case '&':
                case '=':
                case '+':
                case '$': keep = true; break;
                default: break;
            }
        }
        if (keep) {
            out += static_cast<char>(c);
        } else if (query && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error urlError(std::string_view url, std::string_view why) {
    return Error::make<URLError>(std::string(url), std::string(why));
}

}  // namespace

URLError::URLError(std::string url, std::string reason)
    : ErrorNode(fmt::format("parse {}: {}", quote(url), reason)), URL(std::move(url)), Reason(std::move(reason)) {}

std::string pathEscape(std::string_view s) { return escape(s, false); }
std::string queryEscape(std::string_view s) { return escape(s, true); }

std::string encodeQuery(const std::map<std::string, std::string>& q) {
    std::string out;
    for (const auto& [k, v] : q) {
        if (!out.empty()) out += '&';
        out += queryEscape(k);
        out += '=';
        out += queryEscape(v);
    }
    return out;
}

Result<URLParts> parseURL(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); i++) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c < 0x20 || c == 0x7f) return fail(urlError(url, "invalid control character in URL"));
        if (c == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])))
            return fail(urlError(url, fmt::format("invalid URL escape {}", quote(url.substr(i, 3)))));
    }
    URLParts u;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(urlError(url, "missing protocol scheme"));
    for (std::size_t i = 0; i < colon; i++) {
        char c = url[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return fail(urlError(url, "missing protocol scheme"));
        u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return fail(urlError(url, "missing host"));
    rest.remove_prefix(2);
    if (auto h = rest.find('#'); h != std::string_view::npos) {
        u.fragment = rest.substr(h + 1);
        rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) u.path = rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        u.userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    if (authority.empty()) return fail(urlError(url, "missing host"));
    // A port, when present, is digits only (an IPv6 literal keeps its colons
    // inside brackets).
    std::string_view hostPart = authority;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(urlError(url, "missing ']' in host"));
        hostPart = authority.substr(close + 1);
        if (!hostPart.empty() && hostPart.front() != ':') return fail(urlError(url, "invalid host"));
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        hostPart = authority.substr(c);
    } else {
        hostPart = {};
    }
    if (!hostPart.empty()) {
        for (char c : hostPart.substr(1))
            if (c < '0' || c > '9')
                return fail(urlError(url, fmt::format("invalid port {} after host", quote(hostPart))));
    }
    for (char c : authority)
        if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
            c == '`')
            return fail(urlError(url, fmt::format("invalid character {} in host name", quote(std::string(1, c)))));
    u.host = authority;
    return u;
}

}  // namespace base

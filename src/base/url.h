// URL pieces: escaping a path segment or a query value, building a query in
// sorted key order, and splitting an absolute URL into its parts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Escapes s to sit inside one path segment: "/" becomes %2F, a space %20;
// letters, digits, "-_.~" and ":@&=+$" stay as they are.
std::string pathEscape(std::string_view s);

// Escapes s as a query key or value (a space becomes "+").
std::string queryEscape(std::string_view s);

// key=value pairs joined by "&", keys in sorted order, both escaped.
std::string encodeQuery(const std::map<std::string, std::string>& q);

struct URLParts {
    std::string scheme;    // lower case
    std::string userinfo;  // before "@" in the authority, without the "@"
    std::string host;      // with the port, when given
    std::string path;      // as written (still escaped)
    std::string query;     // after "?", without it
    std::string fragment;  // after "#", without it
};

// A URL that does not parse: "parse "<url>": <reason>".
struct URLError : ErrorNode {
    URLError(std::string url, std::string reason);
    std::string URL, Reason;
};

// Splits an absolute URL of the form scheme://authority/path?query#fragment.
// Control characters, malformed escapes, a missing scheme or authority, and
// a non-numeric port are refused.
Result<URLParts> parseURL(std::string_view url);

}  // namespace base

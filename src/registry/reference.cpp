/*
 * Parses image references of the form [registry/]path[:tag][@digest] into a Reference and prints
 * them back in full or short form. parseReference takes the parts from right to left: the digest
 * after "@", then a tag after the last colon that follows the last slash, then whether the first
 * path part is a registry host; the helpers in the anonymous namespace each check one part's
 * grammar. schemeFor picks plain http only for loopback hosts.
 */
#include "registry/reference.h"

#include "base/quote.h"
#include "imagestore/digest.h"
#include "imagestore/verify.h"

namespace registry {

namespace {

// Checked against the name after the tag and digest are cut off, with the registry host still
// included.
constexpr std::size_t kMaxNameLength = 255;
constexpr std::size_t kMaxTagLength = 128;

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool word(char c) { return alnum(c) || c == '_'; }

// alphanumeric (separator alphanumeric)*, the separator one of ".", "_",
// "__" or a run of "-".
bool validComponent(std::string_view c) {
    // run takes the longest stretch of lower-case letters and digits and reports whether it took
    // any, so every separator must be followed by at least one: "a-" and "a..b" fail, while "a--b"
    // and "a__b" pass.
    std::size_t i = 0;
    auto run = [&] {
        std::size_t start = i;
        while (i < c.size() && lowerAlnum(c[i])) i++;
        return i > start;
    };
    if (!run()) return false;
    while (i < c.size()) {
        if (c[i] == '.') {
            i++;
        } else if (c[i] == '_') {
            // "__" counts as a single separator, so in "a___b" the third underscore starts the
            // next run and fails it.
            i += c.substr(i).starts_with("__") ? 2 : 1;
        } else if (c[i] == '-') {
            while (i < c.size() && c[i] == '-') i++;
        } else {
            return false;
        }
        if (!run()) return false;
    }
    return true;
}

bool validPath(std::string_view p) {
    for (std::size_t start = 0;;) {
        auto slash = p.find('/', start);
        // When no slash is left, slash - start wraps around, but substr clamps it to the end, so
        // the last component is the rest of p. An empty component from a leading, trailing or
        // doubled slash fails, because run needs at least one character.
        if (!validComponent(p.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool validPort(std::string_view p) {
    // Only the length and the characters are checked: one to five ASCII digits.
    if (p.empty() || p.size() > 5) return false;
    for (char c : p)
        if (c < '0' || c > '9') return false;
    return true;
}

// host names of letters, digits and inner hyphens joined by dots, or an
// IPv6 address in brackets; then an optional port.
bool validDomain(std::string_view d) {
    std::string_view host = d;
    if (d.starts_with('[')) {
        auto close = d.find(']');
        // close == 1 is "[]", which holds no address; inside the brackets only hex digits, colons
        // and dots may appear.
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : d.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
        std::string_view rest = d.substr(close + 1);
        return rest.empty() || (rest.starts_with(':') && validPort(rest.substr(1)));
    }
    // Without brackets, the first colon starts the port, and everything after it must be digits.
    if (auto colon = d.find(':'); colon != std::string_view::npos) {
        if (!validPort(d.substr(colon + 1))) return false;
        host = d.substr(0, colon);
    }
    for (std::size_t start = 0;;) {
        auto dot = host.find('.', start);
        std::string_view c = host.substr(start, dot - start);
        // Each dot-separated label must be non-empty and must not begin or end with a hyphen, so
        // "a..b" and a trailing dot fail.
        if (c.empty() || c.front() == '-' || c.back() == '-') return false;
        for (char ch : c)
            if (!(alnum(ch) || ch == '-')) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool validTag(std::string_view t) {
    // The first character must be a word character, so "-x" and ".x" fail, as does any tag longer
    // than 128 characters.
    if (t.empty() || t.size() > kMaxTagLength || !word(t[0])) return false;
    for (char c : t)
        if (!(word(c) || c == '.' || c == '-')) return false;
    return true;
}

bool isLower(std::string_view s) {
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

}  // namespace

std::string Reference::shortName() const {
    auto slash = repository.rfind('/');
    std::string last = slash == std::string::npos ? repository : repository.substr(slash + 1);
    // A reference with a digest is shortened by its digest even when it also has a tag.
    if (!digest.empty()) return last + "@" + imagestore::shortHex(digest);
    return last + ":" + tag;
}

std::string Reference::str() const {
    std::string s = registry + "/" + repository;
    if (!tag.empty()) s += ":" + tag;
    if (!digest.empty()) s += "@" + digest;
    return s;
}

base::Result<Reference> parseReference(std::string_view s) {
    auto invalid = [&](std::string_view why) { return base::failf("invalid reference {}: {}", base::quote(s), why); };
    Reference r;
    std::string_view name = s;
    // Everything after the first "@" must parse as a hash whose algorithm is sha256, and it is
    // stored in the form that h->str() gives back.
    if (auto at = s.find('@'); at != std::string_view::npos) {
        auto h = imagestore::Hash::parse(s.substr(at + 1));
        if (!h || h->algorithm != "sha256") return invalid("the digest is not sha256 and 64 lower-case hex digits");
        r.digest = h->str();
        name = s.substr(0, at);
    }
    auto slash = name.rfind('/');
    auto colon = name.rfind(':');
    // A colon is a tag separator only when it comes after the last slash. In "localhost:5000/app"
    // it stays part of the host; in "host:5000/app:v1" rfind finds the colon before "v1", so the
    // tag is "v1".
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
        if (!validTag(name.substr(colon + 1))) return invalid("bad tag");
        r.tag = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    if (name.empty()) return invalid("no name");
    if (name.size() > kMaxNameLength)
        return invalid(fmt::format("the name is longer than {} characters", kMaxNameLength));

    // The first part is a registry when it looks like a host: a dot, a
    // port, "localhost", or upper-case letters (which a path cannot hold).
    std::string_view path = name;
    auto first = name.find('/');
    std::string_view head = name.substr(0, first);
    // head is the whole name when there is no slash, but the condition needs first != npos, so a
    // one-part name is never taken as a registry.
    if (first != std::string_view::npos &&
        (head.find_first_of(".:[") != std::string_view::npos || head == "localhost" || !isLower(head))) {
        if (!validDomain(head)) return invalid("bad registry host");
        r.registry = head;
        path = name.substr(first + 1);
    } else {
        r.registry = kDefaultRegistry;
    }
    // Upper-case letters are checked before the grammar so they get their own message;
    // validComponent would reject them as "bad repository name".
    if (!isLower(path)) return invalid("the repository name must be lower case");
    if (!validPath(path)) return invalid("bad repository name");
    r.repository = path;
    // Applies whenever the registry equals the default, including when it was written out:
    // "ubuntu" and "docker.io/ubuntu" both become docker.io/library/ubuntu.
    if (r.registry == kDefaultRegistry && path.find('/') == std::string_view::npos)
        r.repository = "library/" + r.repository;
    // A reference given only by digest, such as "x@sha256:...", keeps an empty tag.
    if (r.tag.empty() && r.digest.empty()) r.tag = "latest";
    return r;
}

std::string schemeFor(std::string_view host) {
    std::string_view h = host;
    if (h.starts_with('[')) {
        // Without a closing bracket, find returns npos and npos + 1 wraps to 0, which leaves h
        // empty and gives https.
        h = h.substr(0, h.find(']') + 1);
    } else if (auto colon = h.find(':'); colon != std::string_view::npos) {
        h = h.substr(0, colon);
    }
    bool loopback = h == "localhost" || h == "[::1]" ||
                    (h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string_view::npos);
    return loopback ? "http" : "https";
}

}  // namespace registry

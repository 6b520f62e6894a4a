/*
 * Implements the lexical path operations: joinPath and dirName build a string and leave the result
 * to cleanPath, while baseName only trims the view it was given.
 */
#include "base/path.h"

namespace base {

// One pass writing into the result; the image flattener cleans every entry
// name with it.
std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    const std::size_t n = p.size();
    std::string out;
    out.reserve(n);
    std::size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer back up
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    while (r < n) {
        if (p[r] == '/') {
            r++;
        } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
            r++;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
            r += 2;
            // Backs up to the previous slash, or to dotdot: "a/b/.." leaves "a", "a/.." leaves ""
            // and so ".", and "/a/.." leaves "/".
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') w--;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && p[r] != '/'; r++) out += p[r];
        }
    }
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string s(a);
    s += '/';
    s += b;
    return cleanPath(s);
}

std::string dirName(std::string_view p) {
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash is kept so that "/x" gives "/" rather than ".".
    return cleanPath(p.substr(0, slash + 1));
}

std::string_view baseName(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return p;
    auto slash = p.rfind('/');
    if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
    return p;
}

}  // namespace base

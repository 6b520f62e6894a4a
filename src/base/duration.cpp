/*
 * Formats and parses durations held as signed nanosecond counts. Formatting fills a fixed buffer
 * from the right: first the unit, then the fraction, then the integer part, then the sign. Parsing
 * reads number-unit pairs and sums them as an unsigned total bounded by 2^63, so that the most
 * negative value can still be produced.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace base {

namespace {

// Writes v/10^prec with its fraction, trailing zeros removed, into the tail
// of buf (filled from the right); returns the new start.
int fmtFrac(char* buf, int w, std::uint64_t& v, int prec) {
    // print stays false until the first non-zero digit from the right, so trailing zeros are
    // dropped, and an all-zero fraction is dropped with its point; v leaves holding the integer
    // part, e.g. v=1500000, prec=6 writes ".5" and leaves v=1.
    bool print = false;
    for (int i = 0; i < prec; i++) {
        int digit = static_cast<int>(v % 10);
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

int fmtInt(char* buf, int w, std::uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
    } else {
        while (v > 0) {
            buf[--w] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    }
    return w;
}

// The time package's own quoting: non-ASCII and control bytes as \xHH.
std::string timeQuote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x80 || c < ' ') {
            out += fmt::format("\\x{:02x}", c);
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string formatDuration(Duration d) {
    char buf[32];
    int w = sizeof buf;
    std::int64_t n = d.count();
    bool neg = n < 0;
    // Negating in unsigned arithmetic also covers the minimum count, whose magnitude 2^63 has no
    // positive int64.
    std::uint64_t u = neg ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    // Below one second a single unit is chosen: 1500000 gives prec 6 and "ms", so "1.5ms".
    if (u < 1000000000ULL) {
        int prec = 0;
        w--;
        buf[w] = 's';
        w--;
        if (u == 0) {
            return "0s";
        } else if (u < 1000ULL) {
            prec = 0;
            buf[w] = 'n';
        } else if (u < 1000000ULL) {
            prec = 3;
            // "µs": U+00B5 in UTF-8, written right to left.
            w--;
            buf[w + 1] = '\xb5';
            buf[w] = '\xc2';
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        w = fmtFrac(buf, w, u, prec);
        w = fmtInt(buf, w, u);
    } else {
        // From one second up come seconds with up to nine fraction digits, then minutes and hours,
        // each written only when the quotient is non-zero; 5400 s gives "1h30m0s".
        w--;
        buf[w] = 's';
        w = fmtFrac(buf, w, u, 9);
        w = fmtInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = fmtInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = fmtInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

Result<Duration> parseDuration(std::string_view orig) {
    auto invalid = [&] { return failf("time: invalid duration {}", timeQuote(orig)); };
    std::string_view s = orig;
    std::uint64_t d = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare 0, signed or not, is the only number accepted without a unit.
    if (s == "0") return Duration(0);
    if (s.empty()) return invalid();
    // The magnitude may reach 2^63 so that a negative sum can be the minimum int64; positive
    // results are checked against 2^63-1 at the end.
    constexpr std::uint64_t kMax = 1ULL << 63;
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        // The integer part.
        std::size_t i = 0;
        std::uint64_t v = 0;
        bool overflow = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // The check before multiplying catches values that would wrap the uint64; the one
            // after catches results just past 2^63.
            if (v > (kMax - 1) / 10) overflow = true;
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (v > kMax) overflow = true;
            i++;
        }
        if (overflow) return invalid();
        bool pre = i != 0;
        s.remove_prefix(i);
        // The fraction.
        std::uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            std::size_t j = 0;
            bool fover = false;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
                // Digits that no longer fit are skipped without scaling, so they cost precision
                // rather than failing.
                if (!fover) {
                    if (f > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
                        fover = true;
                    } else {
                        f = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
                        scale *= 10;
                    }
                }
                j++;
            }
            post = j != 0;
            s.remove_prefix(j);
        }
        // A lone point, as in ".s", has neither part and is refused.
        if (!pre && !post) return invalid();
        // The unit.
        std::size_t k = 0;
        while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
        if (k == 0) return failf("time: missing unit in duration {}", timeQuote(orig));
        std::string_view u = s.substr(0, k);
        s.remove_prefix(k);
        std::uint64_t unit;
        if (u == "ns")
            unit = 1;
        else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs")
            unit = 1000;
        else if (u == "ms")
            unit = 1000000;
        else if (u == "s")
            unit = 1000000000ULL;
        else if (u == "m")
            unit = 60ULL * 1000000000ULL;
        else if (u == "h")
            unit = 3600ULL * 1000000000ULL;
        else
            return failf("time: unknown unit {} in duration {}", timeQuote(u), timeQuote(orig));
        if (v > kMax / unit) return invalid();
        v *= unit;
        if (f > 0) {
            // The fraction is scaled in floating point: "1.5h" gives v=1, f=5, scale=10, so 3600e9
            // + 5*(3600e9/10) = 5400e9 ns.
            v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kMax) return invalid();
        }
        d += v;
        if (d > kMax) return invalid();
    }
    // Written as -(d-1)-1 so that d = 2^63 yields the minimum int64 without forming +2^63.
    if (neg) return Duration(-static_cast<std::int64_t>(d - 1) - 1);
    if (d > kMax - 1) return invalid();
    return Duration(static_cast<std::int64_t>(d));
}

}  // namespace base

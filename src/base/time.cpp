#include "base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace base {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

int daysIn(std::int64_t y, unsigned m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return days[m - 1];
}

}  // namespace

Time Time::now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fromUnix(ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000));
}

Time Time::fromUnix(std::int64_t sec, std::int32_t nsec, int off) {
    Time t;
    t.sec_ = sec;
    t.nsec_ = nsec;
    t.off_ = static_cast<std::int16_t>(off);
    return t;
}

Result<Time> Time::parseRFC3339(std::string_view s) {
    auto bad = [&] { return failf("parsing time \"{}\" as RFC 3339: invalid format", s); };
    auto num = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; i++) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
        !num(17, 2, se))
        return bad();
    if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || se > 59)
        return failf("parsing time \"{}\": field out of range", s);
    std::size_t i = 19;
    std::int64_t nsec = 0;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        i++;
        std::size_t start = i;
        std::int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nsec += (s[i] - '0') * scale;
            scale /= 10;
            i++;
        }
        if (i == start) return bad();
    }
    int off = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        i++;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
        if (oh > 23 || om > 59) return failf("parsing time \"{}\": time zone offset out of range", s);
        off = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return bad();
    }
    if (i != s.size()) return bad();
    std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - off * 60;
    return fromUnix(sec, static_cast<std::int32_t>(nsec), off);
}

std::string Time::formatRFC3339() const {
    std::int64_t local = sec_ + off_ * 60;
    std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    std::int64_t rem = local - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
    if (nsec_ != 0) {
        std::string frac = fmt::format("{:09}", nsec_);
        while (frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    if (off_ == 0) {
        out += 'Z';
    } else {
        int a = off_ < 0 ? -off_ : off_;
        out += fmt::format("{}{:02}:{:02}", off_ < 0 ? '-' : '+', a / 60, a % 60);
    }
    return out;
}

std::chrono::system_clock::time_point Time::sysTime() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec_) +
                                                                        std::chrono::nanoseconds(nsec_)));
}

std::chrono::nanoseconds Time::since(const Time& e) const {
    // Nanoseconds span about 292 years: a difference beyond that (a zero
    // time against now) saturates instead of overflowing.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
    std::int64_t secs = sec_ - e.sec_;
    if (secs > limit) return std::chrono::nanoseconds::max();
    if (secs < -limit) return std::chrono::nanoseconds::min();
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(nsec_ - e.nsec_);
}

std::string Time::formatLocal(const char* layout) const {
    std::time_t sec = static_cast<std::time_t>(sec_);
    std::tm tm{};
    if (!::localtime_r(&sec, &tm)) return "";
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, layout, &tm);
    return std::string(buf, n);
}

}  // namespace base

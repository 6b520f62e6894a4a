// Wall-clock times as the platform sends them: RFC 3339 with an optional
// fraction and the offset kept, so a time read and written back is unchanged.
// The zero value is 0001-01-01T00:00:00Z, "never set".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Time {
public:
    Time() = default;  // the zero time
    static Time now();
    static Time fromUnix(std::int64_t sec, std::int32_t nsec = 0, int offsetMinutes = 0);
    static Result<Time> parseRFC3339(std::string_view s);

    bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
    std::int64_t unix() const { return sec_; }
    std::int32_t nanos() const { return nsec_; }
    int offsetMinutes() const { return off_; }

    // RFC 3339 with the fewest fraction digits needed, in the time's offset.
    std::string formatRFC3339() const;
    // The time in this machine's time zone through strftime's layout, for
    // example "%Y-%m-%d"; empty when the time cannot be shown there.
    std::string formatLocal(const char* layout) const;

    std::chrono::system_clock::time_point sysTime() const;
    std::chrono::nanoseconds since(const Time& earlier) const;

    friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
    friend auto operator<=>(const Time& a, const Time& b) {
        if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
        return a.nsec_ <=> b.nsec_;
    }

private:
    static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
    std::int64_t sec_ = kZeroSec;                           // seconds since the Unix epoch (UTC)
    std::int32_t nsec_ = 0;
    std::int16_t off_ = 0;  // minutes east of UTC, for printing
};

}  // namespace base

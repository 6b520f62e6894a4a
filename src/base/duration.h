// Duration text in the hours-minutes-seconds notation: 1h30m, 2.5s, 500ms,
// 1m0s, -2s. Read and written exactly like Go's time package.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

std::string formatDuration(Duration d);

// Refusals read like the reference parser's: time: invalid duration "x",
// time: missing unit in duration "1", time: unknown unit "x" in duration "1x".
Result<Duration> parseDuration(std::string_view s);

}  // namespace base

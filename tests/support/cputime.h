// The CPU time this process has used: a cost bound measured with it holds
// on a loaded machine, where wall-clock time does not.
#pragma once

#include <time.h>

#include <chrono>

namespace testsupport {

inline std::chrono::nanoseconds processCPU() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace testsupport

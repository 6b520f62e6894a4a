// Waits for something another process or thread does in the background:
// polls cond until it holds or the time is up, and says whether it held.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport

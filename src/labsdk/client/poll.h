// The polling shape every wait on the platform shares: the first fetch at
// once, the next ones 500 ms after the end of the previous poll, until the
// fetched record ends the wait, the time-out passes or the context ends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "labsdk/client/client.h"

namespace client {

inline constexpr auto kPollInterval = std::chrono::milliseconds(500);

// end decides on a fetched record (or lets the wait go on); the poll that
// sees the deadline passed reports the time-out through timedOut. A failed
// fetch ends the wait with its error, or with the context's own error when
// the context cut it short.
template <class T, class Fetched>
Waited<T> poll(const Context& ctx, base::Duration timeout, const std::function<Result<Fetched>()>& fetch,
               const std::function<std::optional<Waited<T>>(Fetched&)>& end,
               const std::function<Waited<T>(Fetched&)>& timedOut) {
    auto deadline = base::Clock::now() + timeout;
    for (;;) {
        if (auto e = ctx.err()) return {T{}, *e};
        auto got = fetch();
        if (!got) return {T{}, ctx.done() ? *ctx.err() : got.error()};
        if (auto done = end(*got)) return std::move(*done);
        if (base::Clock::now() > deadline) return timedOut(*got);
        if (!ctx.sleepFor(kPollInterval)) return {T{}, *ctx.err()};
    }
}

}  // namespace client

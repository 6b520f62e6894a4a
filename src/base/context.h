// Context carries cancellation and a deadline through long waits, transfers
// and child processes. Copies share state; children see their parent's
// cancellation and never outlive its deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
public:
    // A context that is never cancelled and has no deadline.
    static Context background();

    // A child that ends when cancel() is called on it or its parent ends.
    Context withCancel() const;
    // A child that also ends at the given moment or after the given time.
    Context withDeadline(Clock::time_point deadline) const;
    Context withTimeout(Duration d) const;

    // Ends this context and every child made from it. Idempotent.
    void cancel() const;

    // Has the context ended (cancelled or past its deadline)?
    bool done() const;
    // Why it ended: Cancelled or DeadlineExceeded; nothing while it runs.
    std::optional<Error> err() const;
    std::optional<Clock::time_point> deadline() const;

    // Sleeps for d or until the context ends, whichever is first. Returns
    // false when the context ended.
    bool sleepFor(Duration d) const;
    bool sleepUntil(Clock::time_point t) const;

    // Registers a function called once when the context is cancelled (at
    // once, on this thread, when it already is). The deadline alone does not
    // call it; poll done() for that. Returns a handle that unregisters on
    // destruction.
    class Callback;
    [[nodiscard]] std::unique_ptr<Callback> onCancel(std::function<void()> f) const;

    struct State;

private:
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

class Context::Callback {
public:
    Callback(std::shared_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    ~Callback();
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

private:
    std::shared_ptr<State> s_;
    std::uint64_t id_;
};

}  // namespace base

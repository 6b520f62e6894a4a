/*
 * Copies of a context share one State; a child holds its parent's State and registers a callback
 * in the parent's map that cancels the child, so cancellation flows down the tree. Deadlines are
 * never timed: each child stores the minimum with its parent's, and err(), done() and the sleeps
 * compare it with the clock.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace base {

struct Context::State {
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;  // effective: min with parent's

    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Key of this child's callback in the parent's map; 0 means none was registered, since ids
    // start at 1.
    std::uint64_t parentHook = 0;

    ~State() {
        if (parent && parentHook) {
            std::lock_guard lk(parent->mu);
            parent->callbacks.erase(parentHook);
        }
    }

    // The callbacks are taken out under the lock and run after it is released, so a callback may
    // lock this or another context; the flag makes a second call do nothing.
    void cancel() {
        std::map<std::uint64_t, std::function<void()>> cbs;
        {
            std::lock_guard lk(mu);
            if (cancelled) return;
            cancelled = true;
            cbs.swap(callbacks);
        }
        cv.notify_all();
        for (auto& [id, f] : cbs) f();
    }
    bool isCancelled() {
        std::lock_guard lk(mu);
        return cancelled;
    }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withDeadline(Clock::time_point d) const {
    auto s = std::make_shared<State>();
    s->parent = s_;
    s->deadline = s_->deadline ? std::min(*s_->deadline, d) : d;
    // Weak, so the parent's callback does not keep the child alive.
    std::weak_ptr<State> weak = s;
    std::lock_guard lk(s_->mu);
    // A parent that has already ended registers no hook; the child simply starts cancelled.
    if (s_->cancelled) {
        s->cancelled = true;
    } else {
        s->parentHook = s_->nextId++;
        s_->callbacks.emplace(s->parentHook, [weak] {
            if (auto c = weak.lock()) c->cancel();
        });
    }
    return Context(s);
}

Context Context::withCancel() const {
    auto c = withDeadline(Clock::time_point::max());
    // withDeadline stored min(parent, max), or max when the parent has none; copying the parent's
    // value back keeps deadline() empty in that case.
    c.s_->deadline = s_->deadline;
    return c;
}

Context Context::withTimeout(Duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const { s_->cancel(); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
    if (s_->isCancelled()) return Error::make<Cancelled>();
    if (s_->deadline && Clock::now() >= *s_->deadline) return Error::make<DeadlineExceeded>();
    return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::sleepUntil(Clock::time_point t) const {
    // Cancellation wakes the wait through the condition variable, but nothing signals the
    // deadline, so it is folded into t.
    if (s_->deadline && *s_->deadline < t) t = *s_->deadline;
    std::unique_lock lk(s_->mu);
    s_->cv.wait_until(lk, t, [&] { return s_->cancelled; });
    lk.unlock();
    return !done();
}

bool Context::sleepFor(Duration d) const { return sleepUntil(Clock::now() + d); }

std::unique_ptr<Context::Callback> Context::onCancel(std::function<void()> f) const {
    std::unique_lock lk(s_->mu);
    if (s_->cancelled) {
        lk.unlock();
        f();
        // f has already run, and id 0 makes the handle's destructor do nothing.
        return std::make_unique<Callback>(s_, 0);
    }
    auto id = s_->nextId++;
    s_->callbacks.emplace(id, std::move(f));
    return std::make_unique<Callback>(s_, id);
}

Context::Callback::~Callback() {
    if (id_ == 0) return;
    std::lock_guard lk(s_->mu);
    s_->callbacks.erase(id_);
}

}  // namespace base

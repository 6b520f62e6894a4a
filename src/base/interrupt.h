// Turning a terminal interrupt into cancellation. Outside a scope an
// interrupt ends the process in the system's default way; inside one, the
// first SIGINT cancels the scope's context (so a wait stops at once and
// reports why) and a second one ends the process as usual.
#pragma once

#include <thread>

#include "base/context.h"

namespace base {

class InterruptScope {
public:
    // A child of parent, cancelled by the first SIGINT while the scope
    // lives. When SIGINT is ignored (a background job) it stays ignored.
    explicit InterruptScope(const Context& parent);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    const Context& context() const { return ctx_; }

private:
    Context ctx_;
    bool installed_ = false;
    std::thread watcher_;
};

}  // namespace base

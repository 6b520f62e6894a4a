/*
 * Checks Context cancellation, deadlines, cancellable sleeps and cancel callbacks, and checks that
 * errors wrap and can be searched for typed causes.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
    auto root = base::Context::background();
    auto a = root.withCancel();
    auto b = a.withTimeout(1h);
    EXPECT_FALSE(b.done());
    // Cancelling a reaches b even though b has its own timeout, and b reports Cancelled rather
    // than a deadline.
    a.cancel();
    EXPECT_TRUE(b.done());
    ASSERT_TRUE(b.err());
    EXPECT_TRUE(b.err()->is<base::Cancelled>());
    EXPECT_EQ(b.err()->message(), "context canceled");
    EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineEndsSleep) {
    auto ctx = base::Context::background().withTimeout(20ms);
    auto start = base::Clock::now();
    // sleepFor returns false when the deadline wakes it, long before the 10s it was asked for.
    EXPECT_FALSE(ctx.sleepFor(10s));
    EXPECT_LT(base::Clock::now() - start, 5s);
    ASSERT_TRUE(ctx.err());
    EXPECT_TRUE(ctx.err()->is<base::DeadlineExceeded>());
    // A child cannot outlive its parent's deadline.
    EXPECT_TRUE(ctx.withTimeout(1h).done());
}

TEST(Context, CancelWakesSleeperAndRunsCallbacks) {
    auto ctx = base::Context::background().withCancel();
    std::atomic<int> calls{0};
    auto cb = ctx.onCancel([&] { calls++; });
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        ctx.cancel();
    });
    EXPECT_FALSE(ctx.sleepFor(10s));
    t.join();
    // A second cancel does not run the callback again, so calls stays at 1.
    ctx.cancel();
    EXPECT_EQ(calls.load(), 1);
    // A callback registered after cancellation runs at once.
    auto late = ctx.onCancel([&] { calls++; });
    EXPECT_EQ(calls.load(), 2);
}

TEST(Error, WrapsAndFindsTypedCauses) {
    struct Coded : base::ErrorNode {
        int code;
        Coded(std::string m, int c) : ErrorNode(std::move(m)), code(c) {}
    };
    auto inner = base::Error::make<Coded>("missing plug-in", 2);
    // Formatting an Error into errorf keeps it as a cause, which findError then locates through
    // the chain.
    auto outer = base::errorf("building {}: {}", "img", inner);
    EXPECT_EQ(outer.message(), "building img: missing plug-in");
    auto* c = base::findError<Coded>(outer);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->code, 2);
    EXPECT_EQ(base::findError<base::Cancelled>(outer), nullptr);
    EXPECT_FALSE(base::Error("plain").cause());
}

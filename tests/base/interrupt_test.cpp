#include "base/interrupt.h"

#include <csignal>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

void (*currentHandler())(int) {
    struct sigaction sa {};
    ::sigaction(SIGINT, nullptr, &sa);
    return sa.sa_handler;
}

}  // namespace

TEST(InterruptScope, TheFirstInterruptCancelsTheScopesContextOnly) {
    auto parent = base::Context::background().withCancel();
    ASSERT_EQ(currentHandler(), SIG_DFL);
    {
        base::InterruptScope scope(parent);
        EXPECT_NE(currentHandler(), SIG_DFL);
        EXPECT_FALSE(scope.context().done());
        ::raise(SIGINT);
        // The watcher cancels; a sleep on the context ends as soon as it does.
        EXPECT_FALSE(scope.context().sleepFor(5s));
        EXPECT_TRUE(scope.context().err()->is<base::Cancelled>());
        EXPECT_FALSE(parent.done());
        // A second interrupt would end the process as usual.
        EXPECT_EQ(currentHandler(), SIG_DFL);
    }
    EXPECT_EQ(currentHandler(), SIG_DFL);

    // A scope that saw no interrupt leaves its context running and puts
    // the old action back.
    { base::InterruptScope scope(parent); }
    EXPECT_EQ(currentHandler(), SIG_DFL);
}

TEST(InterruptScope, AnIgnoredInterruptStaysIgnored) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old);
    {
        base::InterruptScope scope(base::Context::background());
        EXPECT_EQ(currentHandler(), SIG_IGN);
        ::raise(SIGINT);
        EXPECT_TRUE(scope.context().sleepFor(50ms));
    }
    ::sigaction(SIGINT, &old, nullptr);
}

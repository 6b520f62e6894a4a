/*
 * Tests the client's polling waits, WaitReady, WaitExec and WaitCheck, against a platform that
 * answers each poll with a scripted reply or a sequence of them. The cases show a first poll made
 * at once, later polls 500ms apart, an end on a finished or terminal state, and a time limit that
 * still allows at least one poll. Each wait returns a value with an error beside it, so tests read
 * both what was last seen and why the wait stopped. Request failures and cancellation end the wait
 * early.
 */
#include <thread>

#include <gtest/gtest.h>

#include "labsdk/client/client.h"
#include "support/platform_standin.h"

using namespace std::chrono_literals;
using testsupport::Answer;
using Clock = std::chrono::steady_clock;

namespace {

class Waits : public ::testing::Test {
protected:
    testsupport::PlatformStandIn api;
    client::Client c = client::New(api.url(), "t");
    base::Context ctx = base::Context::background();

    static Answer session(const char* state, const char* reason = "", const char* title = "") {
        return Answer::json({{"id", "s_1"}, {"state", state}, {"failure_reason", reason}, {"lab_title", title}});
    }
    // t0 comes first and has already passed, so WaitCheck must pick the named task rather than the
    // first one.
    static Answer tasks(bool inFlight, const char* state) {
        return Answer::json(
            {{"tasks",
              {{{"id", "t0"}, {"state", "passed"}}, {{"id", "t1"}, {"in_flight", inFlight}, {"state", state}}}}});
    }
    std::size_t count(const char* method, const char* path) { return api.requests(method, path).size(); }
};

}  // namespace

// One GET and under 300ms show that no interval is slept before the first poll.
TEST_F(Waits, ReadyOnTheFirstPollReturnsAtOnce) {
    api.on("GET", "/v1/sessions/s_1", session("ready"));
    auto began = Clock::now();
    auto w = c.WaitReady(ctx, "s_1", 5min);
    ASSERT_TRUE(w) << w.err->message();
    EXPECT_EQ(w.value.State, "ready");
    EXPECT_LT(Clock::now() - began, 300ms);
    EXPECT_EQ(count("GET", "/v1/sessions/s_1"), 1u);
}

// The replies are served in turn, the third ending the wait after two 500ms intervals. The value
// is that last session, and the reason follows a colon, which is absent when the reason is empty,
// as for destroyed.
TEST_F(Waits, AFailedSessionEndsTheWaitWithItsReason) {
    api.on("GET", "/v1/sessions/s_1",
           std::vector<Answer>{session("provisioning"), session("provisioning"),
                               session("failed", "image pull failed", "third")});
    auto began = Clock::now();
    auto w = c.WaitReady(ctx, "s_1", 5min);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.err->message(), "session s_1 ended failed: image pull failed");
    EXPECT_EQ(w.value.LabTitle, "third");
    EXPECT_EQ(count("GET", "/v1/sessions/s_1"), 3u);
    EXPECT_GE(Clock::now() - began, 1s);  // two intervals of 500 ms

    api.on("GET", "/v1/sessions/s_1", session("destroyed"));
    w = c.WaitReady(ctx, "s_1", 5min);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.err->message(), "session s_1 ended destroyed");
}

// A 700ms limit ends after three polls, with the message giving the limit as written and the last
// state. Limits of 0s and -1s still poll once, and a timed-out check returns an empty task rather
// than the last one seen.
TEST_F(Waits, TimeOutsReportTheLastState) {
    api.on("GET", "/v1/sessions/s_1", session("provisioning", "", "last"));
    auto w = c.WaitReady(ctx, "s_1", 700ms);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.err->message(), "session s_1 not ready after 700ms (state provisioning)");
    EXPECT_EQ(w.value.LabTitle, "last");
    EXPECT_EQ(count("GET", "/v1/sessions/s_1"), 3u);  // at 0, 0.5 s and 1 s

    api.on("GET", "/v1/execs/e_1", Answer::json({{"state", "running"}, {"result", nullptr}}));
    auto e = c.WaitExec(ctx, "e_1", 0s);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.err->message(), "exec e_1 still running after 0s");
    EXPECT_EQ(e.value.State, "running");
    EXPECT_EQ(count("GET", "/v1/execs/e_1"), 1u);

    api.on("GET", "/v1/sessions/s_1/tasks", tasks(true, "pending"));
    auto t = c.WaitCheck(ctx, "s_1", "t1", -1s);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.err->message(), "check t1 still running after -1s");
    EXPECT_EQ(t.value.ID, "");
    EXPECT_EQ(count("GET", "/v1/sessions/s_1/tasks"), 1u);
}

// Any state counts once t1 is out of flight, failed included; an unknown task ends the wait after
// its first poll.
TEST_F(Waits, ChecksEndWhenTheirTaskIsNoLongerInFlight) {
    api.on("GET", "/v1/sessions/s_1/tasks", std::vector<Answer>{tasks(true, "pending"), tasks(false, "failed")});
    auto t = c.WaitCheck(ctx, "s_1", "t1", 1min);
    ASSERT_TRUE(t) << t.err->message();
    EXPECT_EQ(t.value.ID, "t1");
    EXPECT_EQ(t.value.State, "failed");
    EXPECT_EQ(count("GET", "/v1/sessions/s_1/tasks"), 2u);

    t = c.WaitCheck(ctx, "s_1", "t9", 1min);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.err->message(), "task t9 not found in session s_1");
    EXPECT_EQ(count("GET", "/v1/sessions/s_1/tasks"), 3u);
}

// failed counts as a finished exec, so the wait succeeds with Error set and no Result.
TEST_F(Waits, AFailedExecIsAFinishedExec) {
    api.on("GET", "/v1/execs/e_1",
           std::vector<Answer>{Answer::json({{"state", "queued"}}),
                               Answer::json({{"state", "failed"}, {"result", nullptr}, {"error", "machine gone"}})});
    auto e = c.WaitExec(ctx, "e_1", 1min);
    ASSERT_TRUE(e) << e.err->message();
    EXPECT_EQ(e.value.State, "failed");
    EXPECT_EQ(e.value.Error, "machine gone");
    EXPECT_FALSE(e.value.Result);
}

// A 404 mid-wait returns the APIError and an empty value, not the provisioning session seen
// before. A cancel at 200ms cuts the 500ms interval short.
TEST_F(Waits, RequestFailuresAndCancellationEndTheWait) {
    api.on("GET", "/v1/sessions/s_1",
           std::vector<Answer>{session("provisioning"), Answer::json({{"error", "gone"}}, 404)});
    auto w = c.WaitReady(ctx, "s_1", 1min);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.err->find<client::APIError>()->Status, 404);
    EXPECT_EQ(w.value.ID, "");

    api.on("GET", "/v1/sessions/s_1", session("provisioning"));
    auto cctx = ctx.withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cctx.cancel();
    });
    auto began = Clock::now();
    w = c.WaitReady(cctx, "s_1", 1min);
    canceller.join();
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.err->is<base::Cancelled>());
    EXPECT_EQ(w.value.ID, "");
    EXPECT_LT(Clock::now() - began, 450ms);

    // Cancelled while a poll is in flight: the context's error, not the
    // transport's account of the cut request.
    auto mid = ctx.withCancel();
    // The handler cancels the context, then holds its reply for 2s; the wait must still return
    // within 1s.
    api.on("GET", "/v1/sessions/s_1", [&](const testsupport::RecordedRequest&) {
        mid.cancel();
        return session("provisioning").after(2s);
    });
    began = Clock::now();
    w = c.WaitReady(mid, "s_1", 1min);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.err->message(), "context canceled");
    EXPECT_LT(Clock::now() - began, 1s);
}

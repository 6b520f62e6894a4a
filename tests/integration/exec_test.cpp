// exec and session exec: the "--" rules, the command's words sent as they
// are, its output passed through byte for byte, and its exit status as
// ruvictl's own.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "sessions.h"

using namespace testsessions;

namespace {

// Fixture listing two sessions, kID ready and kOther still provisioning, with every exec start
// answered by the id ex_1, so each test only needs to stub the polls of that one exec.
class Exec : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Only kID is ready, so "session exec" with no id resolves to kID, as the last lines of
        // TheMarkerDecides check.
        sessions(Json::array({row(kID, "ready"), row(kOther, "provisioning")}));
        api.on("POST", "/v1/sessions/*/exec", Answer::json({{"exec_id", "ex_1"}}));
    }
    // The exec finishes after one poll with this result.
    void finishes(Json result, const std::string& state = "done", const std::string& error = "") {
        // The first poll reads running with a null result and the next one reads the given state,
        // so the client has to poll again after a running answer.
        api.on("GET", "/v1/execs/ex_1",
               std::vector<Answer>{Answer::json({{"state", "running"}, {"result", nullptr}}),
                                   Answer::json({{"state", state}, {"result", result}, {"error", error}})});
    }
    // A finished result with both streams base64-encoded and every flag false; tests set a flag by
    // indexing the returned Json, as with truncated and killed below.
    static Json result(int code, const std::string& out = "", const std::string& err = "") {
        return {{"exit_code", code},
                {"stdout_b64", base::base64Encode(out)},
                {"stderr_b64", base::base64Encode(err)},
                {"stdout_truncated", false},
                {"stderr_truncated", false},
                {"timed_out", false}};
    }
    // Body of the most recent exec start, which is the one sent by the ruvictl run just before.
    Json sent() { return api.requests("POST", "/v1/sessions/*/exec").back().json(); }
};

}  // namespace

TEST_F(Exec, PassesTheOutputAndTheExitStatusThrough) {
    // The length is given because the bytes contain a NUL; 0xff and \r\n must come back unchanged,
    // not decoded as text or rewritten as newlines.
    const std::string bytes("\xff\x00 out\r\n", 8);
    finishes(result(7, bytes, "warn\n"));
    // The words after "--" go out as three separate array elements, with the quoted double space
    // kept inside the third, not joined into one shell line.
    auto r = ruvictl({"exec", "a899", "--", "sh", "-c", "echo 'a  b'; exit 7"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, bytes);
    EXPECT_EQ(r.err, "warn\n");
    EXPECT_EQ(api.requests("POST", "/v1/sessions/*/exec").back().path, "/v1/sessions/" + kID + "/exec");
    // With no -m the machine is sent as empty, and with no --timeout the timeout is 30 seconds.
    EXPECT_EQ(sent(),
              (Json{{"machine", ""}, {"command", {"sh", "-c", "echo 'a  b'; exit 7"}}, {"timeout_seconds", 30}}));
    // One running poll plus the final poll gives exactly two GETs.
    EXPECT_EQ(api.requests("GET", "/v1/execs/ex_1").size(), 2u);

    // false: status 1 and nothing printed at all.
    finishes(result(1));
    r = ruvictl({"session", "exec", "--", "false"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // A status no process can carry is still a failure.
    finishes(result(256));
    EXPECT_EQ(ruvictl({"exec", "a899", "--", "x"}).status, 1);
    finishes(result(0, "ok\n"));
    // -s names the session and -m the machine; 1500ms is sent as whole seconds, 1 (see the next
    // check).
    r = ruvictl({"exec", "ignored", "-s", "a899", "-m", "box", "--timeout", "1500ms", "--", "ls", "-la"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(sent(), (Json{{"machine", "box"}, {"command", {"ls", "-la"}}, {"timeout_seconds", 1}}));
}

TEST_F(Exec, TruncationTimeOutsAndFailures) {
    // Truncation is not a failure: the exit status stays 0, the partial bytes reach stdout and the
    // note goes to stderr.
    Json truncated = result(0, "partial", "");
    truncated["stdout_truncated"] = true;
    finishes(truncated);
    auto r = ruvictl({"exec", "a899", "--", "cat", "big"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "partial");
    EXPECT_EQ(r.err, "ruvictl: output truncated at 1MiB per stream\n");

    // Exit code 137 with timed_out set still makes ruvictl exit 1, not 137, and the message
    // repeats the timeout as it was typed ("2m0s").
    Json killed = result(137, "so far\n");
    killed["timed_out"] = true;
    finishes(killed);
    r = ruvictl({"exec", "a899", "--timeout", "2m0s", "--", "sleep", "999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "so far\n");
    EXPECT_EQ(r.err, "command killed after the 2m0s guest timeout\n");

    // Each row is a final poll answer and the prefix stderr must start with; the decode rows check
    // only the prefix because the decoder's own message follows it.
    struct {
        Json result;
        std::string state, error, want;
    } failures[] = {
        {nullptr, "failed", "machine box is not running", "exec failed: machine box is not running"},
        {nullptr, "done", "", "exec done without a result"},
        {"not an object", "done", "", "exec done without a result"},
        {{{"exit_code", 0}, {"stdout_b64", "%%"}}, "done", "", "decoding stdout: "},
        {{{"exit_code", 0}, {"stdout_b64", ""}, {"stderr_b64", "a"}}, "done", "", "decoding stderr: "},
    };
    // "%%" is not base64 at all and "a" is a single character, too short for a base64 group, so
    // each row fails in decoding.
    for (const auto& f : failures) {
        SCOPED_TRACE(f.want);
        finishes(f.result, f.state, f.error);
        r = ruvictl({"exec", "a899", "--", "true"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(f.want)) << r.err;
    }
    // A 400 on the exec start is refused with the platform's error text and no polling.
    api.on("POST", "/v1/sessions/*/exec", Answer::json({{"error", "no machine \"db\""}}, 400));
    expectRefusal(ruvictl({"exec", "a899", "-m", "db", "--", "true"}), "no machine \"db\"");
}

TEST_F(Exec, TheMarkerDecides) {
    // Each case lists the argv and the expected refusal; an empty err means parsing succeeds and
    // the run fails later.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"exec", "s1", "s2", "--", "ls"}, "usage: ruvictl exec [session-id] -- <command...>"},
        {{"exec", "s1", "ls"}, "usage: ruvictl exec [session-id] -- <command...>"},
        {{"session", "exec", "s1", "--"}, "usage: ruvictl session exec [session-id] -- <command...>"},
        {{"exec", "s1", "--"}, "requires at least 2 arg(s), only received 1"},
        {{"session", "exec"}, "requires at least 1 arg(s), only received 0"},
        {{"exec", "s1", "--", "ls", "-s"}, ""},  // after the marker, flags are the command's
    };
    // Stubbed once for the loop and the final run; only the last run reaches the exec endpoints.
    finishes(result(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Clearing the recorded requests lets the check below prove that a usage error sends
        // nothing to the API.
        api.clearRequests();
        auto r = ruvictl(c.args);
        // "-s" after the marker belongs to the command, so parsing passes and the run fails only
        // because s1 matches no session.
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 1);  // s1 names no session
            EXPECT_EQ(r.err, "no session matching \"s1\" (ruvictl session ls)\n");
            continue;
        }
        expectRefusal(r, c.err);
        EXPECT_TRUE(api.requests().empty());
    }
    // A session the command wants ready: the sole ready one when none is named.
    auto r = ruvictl({"session", "exec", "--", "uname"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(api.requests("POST", "/v1/sessions/*/exec").back().path, "/v1/sessions/" + kID + "/exec");
}

// The binary runner that the integration tests stand on.
#include <gtest/gtest.h>

#include "support/pty.h"
#include "support/run.h"
#include "support/scoped_env.h"

// Only req.env reaches the child: RUVI_TOKEN, set in the test's own environment during the run,
// and HOME both print as unset, while req.input arrives on stdin.
TEST(Runner, EnvironmentInputOutputAndStatus) {
    testsupport::ScopedEnv env;
    testsupport::RunRequest req;
    req.args = {"-c", "echo \"$A $PATH ${RUVI_TOKEN-unset} ${HOME-unset}\"; cat; echo oops >&2; exit 3"};
    req.env = {{"A", "1"}, {"PATH", "/usr/bin:/bin"}};
    req.input = "typed\n";
    env.set("RUVI_TOKEN", "leak");
    auto r = testsupport::run("/bin/sh", req);
    env.unset("RUVI_TOKEN");
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "1 /usr/bin:/bin unset unset\ntyped\n") << "nothing comes from the test's environment";
    EXPECT_EQ(r.err, "oops\n");
}

// A 200 ms limit against a 10 s sleep ends with status -1 and a failure message; exec puts the
// sleep in place of the shell's own process.
TEST(Runner, StopsAtTheTimeLimit) {
    testsupport::RunRequest req;
    req.args = {"-c", "echo started; exec sleep 10"};
    req.timeout = std::chrono::milliseconds(200);
    auto r = testsupport::run("/bin/sh", req);
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.failure, "");
}

// A program that cannot be started reports status -1 and a failure message, not an exit code.
TEST(Runner, MissingProgram) {
    auto r = testsupport::run("/nonexistent/program", {});
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.failure, "");
}

TEST(Runner, TerminalsAndPipes) {
    testsupport::RunRequest req;
    req.args = {"-c", "test -t 1 && echo out-terminal; test -t 2 || echo err-piped >&2; printf 'a\\nb\\n'; exit 4"};
    // {true, false} puts stdout on a terminal and pipes stderr, and the shell's "test -t" shows
    // which one each stream got.
    auto r = testsupport::runOnTerminals("/bin/sh", req, {true, false});
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "out-terminal\na\nb\n") << "raw mode: line feeds arrive as written";
    EXPECT_EQ(r.err, "err-piped\n");
}

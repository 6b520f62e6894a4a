// The binary runner that the integration tests stand on.
#include <gtest/gtest.h>

#include "support/run.h"

TEST(Runner, EnvironmentInputOutputAndStatus) {
    testsupport::RunSpec spec;
    spec.args = {"-c", "echo \"$A $PATH ${RUVI_TOKEN-unset} ${HOME-unset}\"; cat; echo oops >&2; exit 3"};
    spec.env = {{"A", "1"}, {"PATH", "/usr/bin:/bin"}};
    spec.input = "typed\n";
    ::setenv("RUVI_TOKEN", "leak", 1);
    auto r = testsupport::run("/bin/sh", spec);
    ::unsetenv("RUVI_TOKEN");
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "1 /usr/bin:/bin unset unset\ntyped\n") << "nothing comes from the test's environment";
    EXPECT_EQ(r.err, "oops\n");
}

TEST(Runner, StopsAtTheTimeLimit) {
    testsupport::RunSpec spec;
    spec.args = {"-c", "echo started; exec sleep 10"};
    spec.timeout = std::chrono::milliseconds(200);
    auto r = testsupport::run("/bin/sh", spec);
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.failure, "");
}

TEST(Runner, MissingProgram) {
    auto r = testsupport::run("/nonexistent/program", {});
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.failure, "");
}

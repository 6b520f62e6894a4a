// The program's entry, global flag and framework commands, run as a user
// runs them.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buildinfo/version.h"
#include "support/ruvictl_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::RunResult;

// Adds nothing to testsupport::RuvictlTest, so every test here runs the built binary through that
// fixture's ruvictl and bashCompletion helpers.
class Binary : public testsupport::RuvictlTest {};

// The version line is built from the same buildinfo::version() that is linked into the test, so
// the two must agree exactly, with stderr left empty.
TEST_F(Binary, Version) {
    auto r = ruvictl({"--version"});
    EXPECT_EQ(r.status, 0) << r.failure;
    EXPECT_EQ(r.out, "ruvictl version " + std::string(buildinfo::version()) + "\n");
    EXPECT_EQ(r.err, "");
}

// The plain "help" output serves as the reference text, and every other way of asking for help
// must reproduce it byte for byte.
TEST_F(Binary, HelpWithoutCredentialOrCommand) {
    auto help = ruvictl({"help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, StartsWith("ruvi Labs author CLI\n\nUsage:\n  ruvictl [command]\n"));
    EXPECT_THAT(help.out, HasSubstr("\n  completion  "));
    EXPECT_THAT(help.out, HasSubstr("\n  -o, --output string   output format: text or json (default \"text\")\n"));
    // __complete is the hidden command that the completion scripts call, so it must never appear
    // in the command list.
    EXPECT_THAT(help.out, Not(HasSubstr("__complete")));
    EXPECT_EQ(help.err, "");
    // Help succeeds even after an invalid "-o yaml", so --help is handled before the output flag
    // is checked; the same flag before "help" fails in the next test.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"-o", "yaml", "--help"}}) {
        auto r = ruvictl(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, help.out);
        EXPECT_EQ(r.err, "");
    }
}

// Every refusal gives status 1, an empty stdout and exactly this stderr; the output check is
// case-sensitive ("JSON" fails) and applies before the command, after it and in the "=" form.
TEST_F(Binary, RefusalsEndWithOneLineAndStatusOne) {
    struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-o", "yaml", "help"}, "--output must be text or json, got \"yaml\"\n"},
        {{"-o", "JSON", "completion", "bash"}, "--output must be text or json, got \"JSON\"\n"},
        {{"completion", "bash", "--output=yaml"}, "--output must be text or json, got \"yaml\"\n"},
        {{"--bogus"}, "unknown flag: --bogus\n"},
        {{"completion", "bash", "extra"}, "unknown command \"extra\" for \"ruvictl completion bash\"\n"},
        {{"hlep"}, "unknown command \"hlep\" for \"ruvictl\"\n\nDid you mean this?\n\thelp\n\n"},
        {{"completion", "--version"}, "unknown flag: --version\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = ruvictl(c.args);
        EXPECT_EQ(r.status, 1) << r.failure;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// The header line of each of the four scripts names its shell.
TEST_F(Binary, CompletionScripts) {
    for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
        auto r = ruvictl({"completion", shell});
        EXPECT_EQ(r.status, 0) << shell << r.err;
        EXPECT_THAT(r.out, HasSubstr(std::string("# ") + shell + " completion for ruvictl\n"));
    }
}

// The bash script, loaded into a real bash, completes through the binary.
TEST_F(Binary, BashCompletesCommandsAndFlags) {
    // The first expected line is the output of "complete -p", and each "t" call adds one
    // comma-joined line of candidates, in order.
    auto r = bashCompletion(R"sh(
complete -p ruvictl
t ruvictl ''
t ruvictl co
t ruvictl completion ''
t ruvictl completion f
t ruvictl --o
t ruvictl -o ''
t ruvictl --output = j
t ruvictl --output =
t ruvictl help comp
t ruvictl __compl
)sh");
    ASSERT_EQ(r.status, 0) << r.failure << r.err;
    EXPECT_EQ(r.err, "");
    // As a worked trace, "co" offers course and completion, "--output =" offers "=text,=json", and
    // "__compl" ends with an empty line because the hidden command is never offered.
    EXPECT_EQ(r.out,
              "complete -F _ruvictl_complete ruvictl\n"
              "auth,lab,session,ssh,ssh-proxy,port-forward,ssh-key,exec,task,image,mcp,start,update,saved,course,"
              "class,invite,member,join-link,exam-rules,org,help,completion\n"
              "course,completion\n"
              "bash,zsh,fish,powershell\n"
              "fish\n"
              "--output\n"
              "text,json\n"
              "json\n"
              "=text,=json\n"
              "completion\n"
              "\n");
}

}  // namespace

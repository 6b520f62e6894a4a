/*
 * Checks the argument rules a command can carry, by running a "prog cmd" tree and reading the
 * error and whether the command ran. Each case builds a fresh tree with silenced output, so the
 * result is the only channel. A second test shows a rule written in place using argsLenAtDash to
 * count only the words before "--".
 */
#include <gtest/gtest.h>

#include "testtree.h"

using namespace testcommand;

// noArgs reports extra words as an unknown command named after the first one. The other rules
// report the counts they accepted and received.
TEST(ArgRules, Messages) {
    struct {
        command::ArgRule rule;
        Args args;
        const char* want;  // empty: accepted
    } cases[] = {
        {command::noArgs(), {}, ""},
        {command::noArgs(), {"a", "b"}, "unknown command \"a\" for \"prog cmd\""},
        {command::exactArgs(1), {"a"}, ""},
        {command::exactArgs(1), {}, "accepts 1 arg(s), received 0"},
        {command::exactArgs(2), {"a", "b", "c"}, "accepts 2 arg(s), received 3"},
        {command::minimumArgs(2), {"a", "b", "c"}, ""},
        {command::minimumArgs(2), {"a"}, "requires at least 2 arg(s), only received 1"},
        {command::maximumArgs(1), {}, ""},
        {command::maximumArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
        {command::rangeArgs(1, 2), {"a", "b"}, ""},
        {command::rangeArgs(1, 2), {}, "accepts between 1 and 2 arg(s), received 0"},
        {command::rangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
        {command::arbitraryArgs(), {"a", "b", "c"}, ""},
    };
    // A new root per case keeps parsed state and the ran flag from leaking between cases.
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Command root("prog");
        bool ran = false;
        auto& cmd = root.add(std::make_unique<Command>("cmd"));
        cmd.args = c.rule;
        cmd.run = [&](Command&, const Args&) -> base::Status {
            ran = true;
            return {};
        };
        Args argv{"cmd"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Silencing keeps errors and usage off the streams, so only r.error() carries the message.
        root.silenceErrors = root.silenceUsage = true;
        auto r = run(root, argv);
        EXPECT_EQ(r.error(), c.want);
        // The run callback must fire exactly when the rule accepts, and an empty want means
        // accepted.
        EXPECT_EQ(ran, std::string(c.want).empty());
    }
}

// A rule of the command's own can count only the arguments before "--".
TEST(ArgRules, CustomRuleSeesTheDash) {
    Command root("prog");
    root.silenceErrors = root.silenceUsage = true;
    auto& ssh = root.add(std::make_unique<Command>("ssh [id] [-- args...]"));
    ssh.args = command::ArgRule{[](const Command& c, const Args& a) -> base::Status {
        // argsLenAtDash is negative when no "--" was given, and then every argument counts. "s1 --
        // -v -A" counts 1 and passes; "s1 s2 -- -v" counts 2 and fails.
        int before = c.argsLenAtDash() < 0 ? static_cast<int>(a.size()) : c.argsLenAtDash();
        if (before > 1) return base::failf("accepts at most 1 arg(s), received {}", before);
        return {};
    }};
    ssh.run = [](Command&, const Args&) -> base::Status { return {}; };
    EXPECT_TRUE(run(root, {"ssh", "s1", "--", "-v", "-A"}).status);
    EXPECT_EQ(run(root, {"ssh", "s1", "s2", "--", "-v"}).error(), "accepts at most 1 arg(s), received 2");
}

/*
 * Tests the command framework's flag parsing on the tree from testtree.h. Each case builds its own
 * State and tree, so no value or changed mark from an earlier case carries over. It then runs one
 * argument list with output captured and checks what the flags wrote into State. Accepted forms
 * must reach the set command's run hook, while refused forms must return an exact message, run
 * nothing and print nothing. flagChanged and argsLenAtDash are read from the tree after a run.
 */
#include <gtest/gtest.h>

#include "testtree.h"

using namespace testcommand;
using namespace std::chrono_literals;

// Each Case pairs an argument list with a check on State, covering long and short spellings,
// values joined with = or given as the next word, bundled shorthands, booleans given a value,
// defaults, signed numbers, durations, repeated flags and the root's persistent flag.
TEST(Flags, ParsesEveryForm) {
    struct Case {
        Args args;
        // Called only after the parse succeeded and the run line was logged, against the State
        // this case's tree wrote into.
        std::function<void(const State&)> check;
    } cases[] = {
        {{"set", "--name=x"}, [](const State& s) { EXPECT_EQ(s.name, "x"); }},
        {{"set", "--name", "x"}, [](const State& s) { EXPECT_EQ(s.name, "x"); }},
        {{"set", "--name", "-x"}, [](const State& s) { EXPECT_EQ(s.name, "-x"); }},
        {{"set", "--name="}, [](const State& s) { EXPECT_EQ(s.name, ""); }},
        {{"set", "-n", "x"}, [](const State& s) { EXPECT_EQ(s.name, "x"); }},
        {{"set", "-nx"}, [](const State& s) { EXPECT_EQ(s.name, "x"); }},
        {{"set", "-n=x"}, [](const State& s) { EXPECT_EQ(s.name, "x"); }},
        {{"set", "-qa"}, [](const State& s) { EXPECT_TRUE(s.quiet && s.all); }},
        {{"set", "-qan", "x"}, [](const State& s) { EXPECT_TRUE(s.quiet && s.all && s.name == "x"); }},
        {{"set", "-qnx"}, [](const State& s) { EXPECT_TRUE(s.quiet && !s.all && s.name == "x"); }},
        {{"set", "-q=false"}, [](const State& s) { EXPECT_FALSE(s.quiet); }},
        {{"set", "--wait=false"}, [](const State& s) { EXPECT_FALSE(s.wait); }},
        {{"set", "--wait=0", "--quiet=T"}, [](const State& s) { EXPECT_TRUE(!s.wait && s.quiet); }},
        {{"set"}, [](const State& s) { EXPECT_TRUE(s.wait && s.count == 3 && s.timeout == 1min); }},
        {{"set", "--count=-5"}, [](const State& s) { EXPECT_EQ(s.count, -5); }},
        {{"set", "-c", "+42"}, [](const State& s) { EXPECT_EQ(s.count, 42); }},
        {{"set", "-t", "1m30s"}, [](const State& s) { EXPECT_EQ(s.timeout, 90s); }},
        {{"set", "--timeout=500ms"}, [](const State& s) { EXPECT_EQ(s.timeout, 500ms); }},
        {{"set", "--lab", "a", "--lab=b,c"},
         [](const State& s) {
             // A repeated string-list flag appends each value in order, and a comma inside a value
             // is kept rather than split, so --lab=b,c stays one element.
             EXPECT_EQ(s.labs, (std::vector<std::string>{"a", "b,c"}));
         }},
        {{"set", "-n", "a", "-n", "b"}, [](const State& s) { EXPECT_EQ(s.name, "b"); }},
        // Persistent flags of the root, before or after the command's name.
        {{"-o", "json", "set"}, [](const State& s) { EXPECT_EQ(s.output, "json"); }},
        {{"--output", "json", "set"}, [](const State& s) { EXPECT_EQ(s.output, "json"); }},
        {{"set", "-ojson"}, [](const State& s) { EXPECT_EQ(s.output, "json"); }},
        // Flags among positionals, "-" as a positional, everything after "--".
        {{"set", "a", "-q", "-", "b", "--", "-n", "x", "--"},
         [](const State& s) {
             // -q among the positionals still sets quiet, but the -n after -- is not parsed, so
             // name keeps its empty default.
             EXPECT_TRUE(s.quiet);
             EXPECT_EQ(s.name, "");
             // Only the first -- is taken as the marker and dropped; a lone - and a later -- are
             // passed on as positionals.
             EXPECT_EQ(s.ranWith, (Args{"a", "-", "b", "-n", "x", "--"}));
         }},
    };
    for (const auto& c : cases) {
        // All cases share one test, so a failure is labelled with the printed argument list.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        State s;
        auto root = build(s);
        auto r = run(*root, c.args);
        // r.error() holds the failure's message, shown when a form that should pass is refused.
        ASSERT_TRUE(r.status) << r.error();
        // rfind at position 0 is a prefix test: the last log line must begin with the run line of
        // prog set, so set's own run hook was the one reached.
        ASSERT_EQ(s.log.back().rfind("run prog set", 0), 0u);
        c.check(s);
    }
}

// Unknown flags are named as written, including bundles such as -qz. A missing argument is named
// by the long form even when given as -n or -qn. Invalid values quote the value, the flag's usage
// name and the parser's reason; --wait has no shorthand, so only its long form appears.
TEST(Flags, RefusalsNameTheFlagAsWritten) {
    struct {
        Args args;
        const char* want;
    } cases[] = {
        {{"set", "--nope"}, "unknown flag: --nope"},
        {{"set", "--nope=1"}, "unknown flag: --nope"},
        {{"set", "-z"}, "unknown shorthand flag: \"z\" in -z"},
        {{"set", "-qz"}, "unknown shorthand flag: \"z\" in -qz"},
        {{"set", "-q\xc3\xa9"}, "unknown shorthand flag: \"\xc3\xa9\" in -q\xc3\xa9"},
        {{"set", "--name"}, "flag needs an argument: --name"},
        {{"set", "-n"}, "flag needs an argument: --name"},
        {{"set", "-qn"}, "flag needs an argument: --name"},
        {{"--output"}, "flag needs an argument: --output"},
        {{"set", "--count", "x"}, "invalid argument \"x\" for \"-c, --count\" flag: parsing \"x\": invalid syntax"},
        {{"set", "-c", "1.5"}, "invalid argument \"1.5\" for \"-c, --count\" flag: parsing \"1.5\": invalid syntax"},
        {{"set", "-c", ""}, "invalid argument \"\" for \"-c, --count\" flag: parsing \"\": invalid syntax"},
        {{"set", "--count=99999999999999999999"},
         "invalid argument \"99999999999999999999\" for \"-c, --count\" flag: parsing \"99999999999999999999\": "
         "value out of range"},
        {{"set", "-t", "5"}, "invalid argument \"5\" for \"-t, --timeout\" flag: time: missing unit in duration \"5\""},
        {{"set", "--wait=maybe"}, "invalid argument \"maybe\" for \"--wait\" flag: parsing \"maybe\": invalid syntax"},
        // A command's flags are its own: another command does not know them.
        {{"exec", "--quiet", "x"}, "unknown flag: --quiet"},
        {{"--version", "set"}, "unknown flag: --version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        State s;
        auto root = build(s);
        auto r = run(*root, c.args);
        EXPECT_EQ(r.error(), c.want);
        // An empty log means neither the root's persistentPreRun nor any run hook was called.
        EXPECT_TRUE(s.log.empty()) << "nothing runs after a flag error";
        // The tree sets silenceErrors and silenceUsage, so a refusal writes nothing to either
        // captured stream.
        EXPECT_EQ(r.out + r.err, "") << "silenced";
    }
}

// flagChanged reports whether a flag was given on the command line, not whether its value differs
// from the default.
TEST(Flags, ChangedOnlyWhenGiven) {
    State s;
    auto root = build(s);
    // The pointer is taken before the run and stays valid, since run uses this same tree; the
    // marks are read through it afterwards.
    Command* set = root->findChild("set");
    ASSERT_TRUE(run(*root, {"set", "--count", "3", "--lab", "a"}).status);
    EXPECT_TRUE(set->flagChanged("count")) << "given, even with its default value";
    EXPECT_TRUE(set->flagChanged("lab"));
    EXPECT_FALSE(set->flagChanged("timeout"));
    EXPECT_FALSE(set->flagChanged("output")) << "inherited, not given";
    // An unknown name answers false rather than failing.
    EXPECT_FALSE(set->flagChanged("no-such-flag"));
}

// argsLenAtDash is the number of positionals before --, or -1 when there is none. For example,
// exec -n x s1 -- --name y gives 1, since the flag and its value are not counted. State starts
// dashAt at -2, so an unchanged value means no run hook recorded it.
TEST(Flags, DashPositionAmongPositionals) {
    struct {
        Args args;
        Args want;
        int dashAt;
    } cases[] = {
        {{"exec", "s1", "--", "ls", "-l"}, {"s1", "ls", "-l"}, 1},
        {{"exec", "--", "ls"}, {"ls"}, 0},
        {{"exec", "s1", "s2", "--", "ls"}, {"s1", "s2", "ls"}, 2},
        {{"exec", "s1", "--"}, {"s1"}, 1},
        {{"exec", "s1", "ls"}, {"s1", "ls"}, -1},
        {{"exec", "-n", "x", "s1", "--", "--name", "y"}, {"s1", "--name", "y"}, 1},
        {{"-o", "json", "exec", "--", "-o", "yaml"}, {"-o", "yaml"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        State s;
        auto root = build(s);
        auto r = run(*root, c.args);
        ASSERT_TRUE(r.status) << r.error();
        EXPECT_EQ(s.ranWith, c.want);
        EXPECT_EQ(s.dashAt, c.dashAt);
    }
    // Reruns the last case on a fresh State to read output, which the loop does not check.
    State s;
    auto root = build(s);
    // The result is not checked here, since the loop already required this case to succeed.
    run(*root, {"-o", "json", "exec", "--", "-o", "yaml"});
    EXPECT_EQ(s.output, "json") << "words after -- are not flags";
}

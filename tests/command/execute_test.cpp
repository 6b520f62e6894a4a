/*
 * Runs the shared test tree end to end and checks which hook and run entries it logs, what it
 * prints and what error it returns. The cases cover command lookup by name and alias, help and
 * version output, suggestions for unknown names, the order of argument, flag, hook and
 * required-flag checks, how required flags are reported, and how silencing affects output. Every
 * case builds a fresh State and tree, so logs never mix.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testtree.h"

using namespace testcommand;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Execute, FindsCommandsByNameAndAlias) {
    // "-o" is accepted before and after "group", so it is inherited. A positional word ends the
    // search for subcommands, so "set group ls" runs set with two arguments.
    struct {
        Args args;
        const char* want;
    } cases[] = {
        {{"group", "ls"}, "run prog group ls"},
        {{"grp", "list"}, "run prog group ls"},
        {{"-o", "json", "group", "-o", "text", "ls"}, "run prog group ls"},
        {{"group", "status", "x"}, "run prog group status x"},
        {{"group", "status", "deep"}, "run prog group status deep"},
        {{"secret"}, "run prog secret"},
        {{"set", "group", "ls"}, "run prog set group ls"},  // a positional stops the search
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        State s;
        auto root = build(s);
        auto r = run(*root, c.args);
        ASSERT_TRUE(r.status) << r.error();
        EXPECT_EQ(s.log.back(), c.want);
    }
}

// Help, --version and a bare group all answer before the hook. The hook would reject "-o bad", as
// ChecksInOrder shows, so an empty log proves it never ran. The expected texts come from root, and
// each case runs on its own fresh tree.
TEST(Execute, HelpVersionAndBareGroupsAnswerBeforeTheHook) {
    State s;
    auto root = build(s);
    command::addBuiltins(*root);
    std::string groupHelp = root->findChild("group")->helpText();
    struct {
        Args args;
        std::string want;
    } cases[] = {
        {{"--version"}, "prog version 1.2.3\n"},
        {{"-o", "bad", "--version"}, "prog version 1.2.3\n"},
        {{"group"}, groupHelp},
        {{"group", "--help"}, groupHelp},
        {{"grp", "-h"}, groupHelp},
        {{"-o", "bad", "group"}, groupHelp},
        {{"group", "ls", "--help=false", "-h"}, root->findChild("group")->findChild("ls")->helpText()},
        {{"order", "--help"}, root->findChild("order")->helpText()},  // arguments and required flags wait
        {{}, root->helpText()},
        {{"-o", "bad"}, root->helpText()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        State st;
        auto tree = build(st);
        auto r = run(*tree, c.args);
        ASSERT_TRUE(r.status) << r.error();
        EXPECT_EQ(r.out, c.want);
        EXPECT_EQ(r.err, "");
        // st.log[0] is only evaluated when the check fails, that is when the log is not empty, so
        // the index is in range.
        EXPECT_TRUE(st.log.empty()) << st.log[0];
    }
}

TEST(Execute, HelpCommand) {
    State s;
    auto root = build(s);
    // help is an ordinary command, so the root hook runs for "prog help" and then prints the help
    // of the named command.
    auto r = run(*root, {"help", "group", "status"});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.out, root->findChild("group")->findChild("status")->helpText());
    EXPECT_EQ(s.log, (std::vector<std::string>{"hook prog help"})) << "help is a command: the hook runs";

    State s2;
    root = build(s2);
    auto r2 = run(*root, {"help"});
    EXPECT_EQ(r2.out, root->helpText());
    // A wrong name under help gets the same suggestion text as a wrong command.
    EXPECT_EQ(run(*root, {"help", "group", "lss"}).error(),
              "unknown command \"lss\" for \"prog group\"\n\nDid you mean this?\n\tls\n");
}

TEST(Execute, HelpText) {
    State s;
    auto root = build(s);
    command::addBuiltins(*root);
    // Hidden commands ("secret", "__complete") are left out. --version appears only at the root,
    // and a subcommand lists inherited flags under "Global Flags". Flag columns are padded to the
    // widest entry.
    std::string top = root->helpText();
    EXPECT_THAT(top, HasSubstr("A test program\n\nUsage:\n  prog [command]\n"));
    EXPECT_THAT(top, HasSubstr("  group       Group things\n"));
    EXPECT_THAT(top, HasSubstr("  help        Show the help of any command\n"));
    EXPECT_THAT(top, HasSubstr("  completion  "));
    EXPECT_THAT(top, Not(HasSubstr("secret")));
    EXPECT_THAT(top, Not(HasSubstr("__complete")));
    EXPECT_THAT(top, HasSubstr("  -o, --output string   output format (default \"text\")\n"));
    EXPECT_THAT(top, HasSubstr("      --version         version for prog\n"));

    std::string set = root->findChild("set")->helpText();
    EXPECT_THAT(set, HasSubstr("Usage:\n  prog set [args...] [flags]\n"));
    EXPECT_THAT(set, HasSubstr("Examples:\n  prog set -n x --lab a --lab b\n"));
    EXPECT_THAT(set, HasSubstr("  -c, --count int          how many (default 3)\n"));
    EXPECT_THAT(set, HasSubstr("      --lab strings        a lab (repeat for more)\n"));
    EXPECT_THAT(set, HasSubstr("  -t, --timeout duration   how long (default 1m0s)\n"));
    EXPECT_THAT(set, HasSubstr("      --wait               wait for it (default true)\n"));
    EXPECT_THAT(set, HasSubstr("Global Flags:\n  -o, --output string   output format (default \"text\")\n"));
    EXPECT_THAT(set, Not(HasSubstr("--version")));

    std::string ls = root->findChild("group")->findChild("ls")->helpText();
    EXPECT_THAT(ls, HasSubstr("Aliases:\n  ls, list\n"));
}

TEST(Execute, UnknownCommandsAreSuggestedSimilarNames) {
    // Suggestions cover a different letter case ("GROUP"), prefixes ("ord", "compl") and typos.
    // Hidden commands are never offered. A leaf command's extra word gets no suggestion.
    struct {
        Args args;
        const char* want;
    } cases[] = {
        {{"grop"}, "unknown command \"grop\" for \"prog\"\n\nDid you mean this?\n\tgroup\n"},
        {{"GROUP"}, "unknown command \"GROUP\" for \"prog\"\n\nDid you mean this?\n\tgroup\n"},
        {{"ord"}, "unknown command \"ord\" for \"prog\"\n\nDid you mean this?\n\torder\n"},
        {{"compl"}, "unknown command \"compl\" for \"prog\"\n\nDid you mean this?\n\tcompletion\n"},
        {{"xyzzy"}, "unknown command \"xyzzy\" for \"prog\""},
        {{"secre"}, "unknown command \"secre\" for \"prog\""},  // hidden commands are not offered
        {{"-o", "bad", "group", "lx"}, "unknown command \"lx\" for \"prog group\"\n\nDid you mean this?\n\tls\n"},
        {{"group", "ls", "extra"}, "unknown command \"extra\" for \"prog group ls\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        State s;
        auto root = build(s);
        EXPECT_EQ(run(*root, c.args).error(), c.want);
        EXPECT_TRUE(s.log.empty());
    }
}

TEST(Execute, ChecksInOrder) {
    // The argument count is checked before flag values are used, so the hook never sees "-o bad".
    // An unknown flag beats -h. The hook runs before the required-flag check, and run comes last.
    // When status has its own hook, only that one runs, so the root's "-o bad" check never fires.
    struct {
        Args args;
        const char* error;
        std::vector<std::string> log;
    } cases[] = {
        {{"order", "-o", "bad"}, "accepts 1 arg(s), received 0", {}},
        {{"order", "--nope", "-h"}, "unknown flag: --nope", {}},
        {{"order", "x", "-o", "bad"}, "bad output", {"hook prog order"}},
        {{"order", "x"}, "required flag(s) \"need\" not set", {"hook prog order"}},
        {{"order", "x", "--need", "v"}, "", {"hook prog order", "run prog order x"}},
        // The nearest hook runs, and only that one.
        {{"group", "status", "deep", "-o", "bad"},
         "",
         {"status hook prog group status deep", "run prog group status deep"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        State s;
        auto root = build(s);
        EXPECT_EQ(run(*root, c.args).error(), c.error);
        EXPECT_EQ(s.log, c.log);
    }
}

TEST(Execute, RequiredFlagsAreNamedTogether) {
    std::string a, b;
    Command root("prog");
    root.silenceErrors = root.silenceUsage = true;
    auto& cmd = root.add(std::make_unique<Command>("cmd"));
    cmd.run = [](Command&, const Args&) -> base::Status { return {}; };
    // b-flag is added first, yet the message names the flags sorted. An empty value given with "="
    // counts as set.
    cmd.flags().addString(&b, "b-flag", 0, "", "").markRequired();
    cmd.flags().addString(&a, "a-flag", 0, "", "").markRequired();
    EXPECT_EQ(run(root, {"cmd"}).error(), "required flag(s) \"a-flag\", \"b-flag\" not set");
    EXPECT_EQ(run(root, {"cmd", "--b-flag="}).error(), "required flag(s) \"a-flag\" not set");
}

TEST(Execute, PrintsErrorsAndUsageUnlessSilenced) {
    Command root("prog");
    auto& cmd = root.add(std::make_unique<Command>("cmd", "Fail"));
    cmd.args = command::noArgs();
    cmd.run = [](Command&, const Args&) -> base::Status { return base::fail("it broke"); };
    auto r = run(root, {"cmd"});
    EXPECT_EQ(r.error(), "it broke");
    EXPECT_EQ(r.out, "");
    // An error is printed to err as "Error: " plus the message, followed by the command's usage.
    // silenceUsage drops the usage and silenceErrors drops the whole print, but the error is still
    // returned.
    EXPECT_EQ(r.err, "Error: it broke\n" + cmd.usageText());

    root.silenceUsage = true;
    EXPECT_EQ(run(root, {"cmd"}).err, "Error: it broke\n");
    root.silenceErrors = true;
    EXPECT_EQ(run(root, {"cmd"}).err, "");
}

TEST(Execute, BuiltinsKeepTheTreesOwnCommands) {
    Command root("prog");
    root.silenceErrors = root.silenceUsage = true;
    bool mine = false;
    auto& help = root.add(std::make_unique<Command>("help", "Mine"));
    help.run = [&](Command&, const Args&) -> base::Status {
        mine = true;
        return {};
    };
    // The tree's own help is the one that runs. A "completion" child is still present afterwards
    // even though addBuiltins is not called in this test.
    ASSERT_TRUE(run(root, {"help"}).status);
    EXPECT_TRUE(mine);
    EXPECT_NE(root.findChild("completion"), nullptr);
}

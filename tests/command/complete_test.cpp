/*
 * Checks shell completion on the shared test tree, the text protocol the shell reads, the
 * generated shell scripts, and flag values produced on request. answer builds a fresh tree with
 * builtins, completes the given words, and renders the values followed by ":" and the directive
 * number. Directive 4 is completeNoFiles, as ProtocolText shows. Directive 0 lets the shell fall
 * back to file names.
 */
#include <gtest/gtest.h>

#include "testtree.h"

using namespace testcommand;

namespace {

// "value value ... :directive"
std::string answer(Args words) {
    // A fresh tree per call means no flag values carry over between answers.
    State s;
    auto root = build(s);
    command::addBuiltins(*root);
    auto c = command::complete(*root, words);
    std::string out;
    for (const auto& item : c.items) out += item.value + " ";
    return out + ":" + std::to_string(c.directive);
}

}  // namespace

TEST(Complete, CommandsFlagsAndValues) {
    // Notable cases: a group's children are offered after a prefix or alias. Flags already used,
    // like --name or -q in a short cluster, are left out, while the repeatable --lab stays. A bare
    // "-" lists shorthands after their long forms, and "--output=" keeps its prefix on each value.
    // After "--", words count as arguments, so directive 0 is returned.
    struct {
        Args words;
        const char* want;
    } cases[] = {
        {{""}, "group set exec order help completion :4"},
        {{"gr"}, "group :4"},
        {{"grp", ""}, "ls status :4"},
        {{"group", "li"}, "list :4"},  // by alias when the name does not match
        {{"-o", "json", "group", "s"}, "status :4"},
        {{"group", "status", ""}, "deep :4"},
        {{"group", "status", "x"}, ":0"},      // runnable: files when no child matches
        {{"group", "ls", ""}, ":4"},           // takes no arguments
        {{"group", "status", "a", ""}, ":4"},  // at most 1, given
        {{"set", "a", ""}, ":0"},
        {{"nosuch", ""}, ":4"},
        {{"completion", ""}, "bash zsh fish powershell :4"},
        {{"help", "group", "s"}, "status :4"},
        {{"--o"}, "--output :4"},
        {{"-"}, "--help -h --output -o --version :4"},
        {{"set", "--t"}, "--timeout :4"},
        {{"set", "--name", "x", "--lab", "a", "--"}, "--all --count --help --lab --output --quiet --timeout --wait :4"},
        {{"set", "-qn", "x", "-"}, "--all -a --count -c --help -h --lab --output -o --timeout -t --wait :4"},
        {{"-o", ""}, "text json :4"},
        {{"-o", "j"}, "json :4"},
        {{"--output=j"}, "--output=json :4"},
        {{"--output="}, "--output=text --output=json :4"},
        {{"set", "--name", ""}, ":0"},  // no values known: the shell offers files
        {{"set", "--name=x"}, ":0"},
        {{"exec", "s1", "--", "-"}, ":0"},
        {{"__complete", ""}, ":0"},
    };
    // The words are printed as the trace, so a failing case is named.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_EQ(answer(c.words), c.want);
    }
}

TEST(Complete, ProtocolText) {
    // With descriptions, each item is "value<TAB>first line of description", and an empty
    // description drops the tab. The last line is ":" plus the directive, 4 here.
    command::Completions c{{{"group", "Group things"}, {"set", "Set flags\nmore"}, {"x", ""}},
                           command::completeNoFiles};
    EXPECT_EQ(command::formatCompletions(c, true), "group\tGroup things\nset\tSet flags\nx\n:4\n");
    EXPECT_EQ(command::formatCompletions(c, false), "group\nset\nx\n:4\n");

    State s;
    auto root = build(s);
    // The hidden "__complete" command prints items with descriptions. "__completeNoDesc" prints
    // values only, in the same protocol.
    auto r = run(*root, {"__complete", "-o", "j"});
    ASSERT_TRUE(r.status) << r.error();
    EXPECT_EQ(r.out, "json\n:4\n");
    r = run(*root, {"__complete", "gr"});
    EXPECT_EQ(r.out, "group\tGroup things\n:4\n");
    r = run(*root, {"__completeNoDesc", "gr"});
    EXPECT_EQ(r.out, "group\n:4\n");
}

TEST(Complete, ScriptsNameTheProgram) {
    // Each generator must register under the given program name, using "ruvi-x" with dashes turned
    // to underscores in function names. No "@NAME@" or "@FN@" marker may be left in the text.
    struct {
        std::string (*script)(std::string_view);
        const char* registers;
    } shells[] = {
        {command::bashScript, "\ncomplete -F _ruvi_x_complete ruvi-x\n"},
        {command::zshScript, "\n    compdef _ruvi_x ruvi-x\n"},
        {command::fishScript, "\ncomplete -c ruvi-x -f -a '(__ruvi_x_complete)'\n"},
        {command::powershellScript, "-CommandName 'ruvi-x'"},
    };
    for (const auto& shell : shells) {
        std::string text = shell.script("ruvi-x");
        EXPECT_NE(text.find(shell.registers), std::string::npos) << text;
        EXPECT_EQ(text.find("@NAME@"), std::string::npos);
        EXPECT_EQ(text.find("@FN@"), std::string::npos);
    }
}

TEST(Complete, FlagValuesComputedOnDemand) {
    Command root("prog");
    std::string session;
    auto cmd = std::make_unique<Command>("show");
    std::vector<std::string> asked;
    cmd->flags()
        .addString(&session, "session", 's', "", "session id")
        .completeWith([&](Command& c, std::string_view toComplete) {
            asked.push_back(c.commandPath() + " " + std::string(toComplete));
            command::Completions out{{}, command::completeNoFiles};
            for (const char* id : {"a1", "a2", "b1"})
                if (std::string_view(id).starts_with(toComplete)) out.items.push_back({id, "lab"});
            return out;
        });
    cmd->run = [](Command&, const Args&) -> base::Status { return {}; };
    root.add(std::move(cmd));
    command::addBuiltins(root);
    auto values = [&](Args words) {
        auto c = command::complete(root, words);
        std::string out;
        for (const auto& item : c.items) out += item.value + " ";
        return out + ":" + std::to_string(c.directive);
    };
    // The short form, the long form with a separate value, and the "=" form all reach the
    // callback. For "=", complete puts "--session=" back in front of each result.
    EXPECT_EQ(values({"show", "-s", "a"}), "a1 a2 :4");
    EXPECT_EQ(values({"show", "--session", ""}), "a1 a2 b1 :4");
    EXPECT_EQ(values({"show", "--session=b"}), "--session=b1 :4");
    // asked records the command path and the partial value of each call, one entry per call, in
    // order.
    EXPECT_EQ(asked, (std::vector<std::string>{"prog show a", "prog show ", "prog show b"}));
}

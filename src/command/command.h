// A small command-line framework: a tree of named commands with flags,
// positional arguments, generated help and shell completion.
//
// Running a tree (Command::execute on the root) goes, in order: find the
// command named by the leading words, parse its flags, answer --help,
// --version and bare groups, check the argument rule, run the nearest
// persistent pre-run hook, check required flags, run the body.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "command/args.h"
#include "command/complete.h"
#include "command/flag.h"

namespace command {

class Command {
public:
    using RunFn = std::function<base::Status(Command& cmd, const Args& args)>;
    // Offers values for the next positional argument.
    using CompleteFn = std::function<Completions(Command& cmd, const Args& args, std::string_view toComplete)>;

    explicit Command(std::string use, std::string shortText = {});
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // The command's description, set by whoever builds it.
    std::string use;  // the name, then what usage shows after it: "describe [session-id]"
    std::string shortText;
    std::string longText;  // help's description; shortText when empty
    std::string example;
    std::vector<std::string> aliases;
    bool hidden = false;
    std::map<std::string, std::string, std::less<>> annotations;
    // Without a rule a command with children refuses arguments as unknown
    // commands, and one without children accepts any.
    std::optional<ArgRule> args;
    RunFn run;  // unset: a group, which prints its help when run alone
    // Runs before the body of this command and of every descendant that has
    // no nearer hook of its own.
    RunFn persistentPreRun;
    std::string version;  // on the root: enables --version
    bool silenceErrors = false;
    bool silenceUsage = false;
    bool disableFlagParsing = false;  // every argument is positional
    CompleteFn completeArgs;

    // The tree. A child belongs to one parent.
    Command& add(std::unique_ptr<Command> child);
    void add(std::vector<std::unique_ptr<Command>> children);
    Command* parent() const { return parent_; }
    Command& root();
    const Command& root() const;
    const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
    // A child by name or alias.
    Command* findChild(std::string_view name) const;
    std::string_view name() const;
    // The names from the root down: "prog session ls".
    std::string commandPath() const;
    // The parent's path and the use text, with " [flags]" when there are flags.
    std::string useLine();
    bool runnable() const { return static_cast<bool>(run); }
    bool hasAnnotation(std::string_view key) const { return annotations.contains(key); }
    bool hasVisibleChildren() const;

    // Flags: local ones apply to this command only, persistent ones to it
    // and every descendant.
    FlagSet& flags() { return local_; }
    FlagSet& persistentFlags() { return persistent_; }
    // The flag a name means here: local, own persistent, built-in, then the
    // ancestors' persistent flags, nearest first.
    Flag* flag(std::string_view name) const;
    Flag* flagShort(char c) const;
    bool flagChanged(std::string_view name) const;
    // Every flag usable here, with those a nearer definition hides left out.
    std::vector<Flag*> visibleFlags() const;
    // This command's own flags (local, persistent, built-in) and those it
    // inherits, as help lists them.
    std::vector<Flag*> ownFlags() const;
    std::vector<Flag*> inheritedFlags() const;

    // After parsing: how many positional arguments came before "--", or -1
    // when the command line had no "--".
    int argsLenAtDash() const { return argsLenAtDash_; }

    // Arguments, output streams and context live on the root.
    void setArgs(std::vector<std::string> args) { args_ = std::move(args); }
    void setOut(std::FILE* f) { out_ = f; }
    void setErr(std::FILE* f) { err_ = f; }
    std::FILE* out() const { return root().out_; }
    std::FILE* err() const { return root().err_; }
    void setContext(base::Context ctx) { ctx_ = std::move(ctx); }
    // The root's context; a background one unless set.
    const base::Context& context() const;

    // Runs the tree on the root's arguments. Unless silenced, a failure is
    // printed ("Error: ..." and the usage) on the error stream.
    base::Status execute();

    // The command found by the leading words of args and the arguments left
    // for it (flags and positionals, command names removed).
    std::pair<Command*, Args> find(const Args& words);

    std::string helpText();
    std::string usageText();
    // "unknown command "x" for "prog"", with similar names suggested.
    base::Error unknownCommand(std::string_view arg) const;
    // The visible children whose names are close to arg.
    std::vector<std::string> suggestionsFor(std::string_view arg) const;

    // Adds --help (and --version on a root with a version) when missing.
    void ensureBuiltinFlags();

private:
    base::Status executeHere(const Args& words);
    base::Status parseFlags(const Args& words, Args& positional);
    base::Status parseShorthands(std::string_view arg, const Args& words, std::size_t& i);
    bool flagTakesValue(std::string_view arg) const;
    base::Status checkRequiredFlags() const;
    bool silenced(bool Command::*setting) const;

    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
    FlagSet local_, persistent_, builtin_;
    bool helpWanted_ = false;
    bool versionWanted_ = false;
    int argsLenAtDash_ = -1;

    std::vector<std::string> args_;
    std::FILE* out_ = stdout;
    std::FILE* err_ = stderr;
    mutable std::optional<base::Context> ctx_;
};

// The framework's own commands on the root: help, completion (one child per
// shell) and the hidden __complete and __completeNoDesc helpers. execute()
// adds those missing; the tree's author may call it earlier.
void addBuiltins(Command& root);

}  // namespace command

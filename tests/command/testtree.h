// A small command tree for the framework's tests, and a way to run it with
// its output captured.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "command/command.h"

namespace testcommand {

using command::Args;
using command::Command;

// Everything the tree's flags and hooks write to.
struct State {
    // name is bound by both set's and exec's -n flags, so either command writes this one field.
    std::string output, name, need;
    bool quiet = false, all = false, wait = true;
    // count and timeout start at zero here. After set runs with no flags they hold 3 and one
    // minute, the defaults given to addInt and addDuration.
    std::int64_t count = 0;
    base::Duration timeout{};
    std::vector<std::string> labs;
    std::vector<std::string> log;  // "hook <path>", "run <path> <args...>"
    Args ranWith;
    // -2 means no run hook has recorded yet; argsLenAtDash itself gives -1 when no -- was seen.
    int dashAt = -2;
};

// Builds a run hook that logs the command path and its positionals, then stores them and the dash
// position in s. The lambda keeps a reference to s, so s must outlive the tree.
inline command::Command::RunFn record(State& s) {
    return [&s](Command& cmd, const Args& args) -> base::Status {
        std::string line = "run " + cmd.commandPath();
        for (const auto& a : args) line += " " + a;
        s.log.push_back(line);
        s.ranWith = args;
        s.dashAt = cmd.argsLenAtDash();
        // An empty Status is success, so every recorded command succeeds.
        return {};
    };
}

// prog                      -o/--output (persistent), version 1.2.3, hook
//   group (alias grp)       a group
//     ls (alias list)       no arguments
//     status                its own hook
//       deep                no arguments
//   set                     every kind of flag, any arguments
//   exec                    -- marker, at least 1
//   order                   exactly 1, required --need
//   secret (hidden)
inline std::unique_ptr<Command> build(State& s) {
    auto root = std::make_unique<Command>("prog", "A test program");
    root->version = "1.2.3";
    // With both silenced, a failure comes back only as the returned Status and the captured
    // streams stay empty.
    root->silenceErrors = root->silenceUsage = true;
    // Being persistent on the root, -o is accepted by every command in the tree, before or after
    // that command's name.
    root->persistentFlags().addString(&s.output, "output", 'o', "text", "output format").completeWith({"text", "json"});
    // Logs the path of the command being run and returns a failure when output is bad.
    root->persistentPreRun = [&s](Command& cmd, const Args&) -> base::Status {
        s.log.push_back("hook " + cmd.commandPath());
        if (s.output == "bad") return base::fail("bad output");
        return {};
    };

    auto group = std::make_unique<Command>("group", "Group things");
    group->aliases = {"grp"};
    auto ls = std::make_unique<Command>("ls", "List things");
    ls->aliases = {"list"};
    ls->args = command::noArgs();
    ls->run = record(s);
    group->add(std::move(ls));
    // The name carries a usage part after the space; lookups such as findChild("set") use only the
    // word before it.
    auto status = std::make_unique<Command>("status [id]", "Show a status");
    status->args = command::maximumArgs(1);
    status->run = record(s);
    // status has its own persistentPreRun, which logs with a "status hook" prefix instead of the
    // root's "hook".
    status->persistentPreRun = [&s](Command& cmd, const Args&) -> base::Status {
        s.log.push_back("status hook " + cmd.commandPath());
        return {};
    };
    auto deep = std::make_unique<Command>("deep", "Go deeper");
    deep->args = command::noArgs();
    deep->run = record(s);
    status->add(std::move(deep));
    group->add(std::move(status));
    root->add(std::move(group));

    auto set = std::make_unique<Command>("set [args...]", "Set flags");
    set->example = "  prog set -n x --lab a --lab b";
    set->args = command::arbitraryArgs();
    set->run = record(s);
    // set is the only command given bool, int, duration and string-list flags; the others have
    // string flags only.
    auto& f = set->flags();
    f.addString(&s.name, "name", 'n', "", "a name");
    f.addBool(&s.quiet, "quiet", 'q', false, "say less");
    f.addBool(&s.all, "all", 'a', false, "everything");
    // A shorthand of 0 gives no short form, which is why refusals name this flag only as --wait.
    f.addBool(&s.wait, "wait", 0, true, "wait for it");
    f.addInt(&s.count, "count", 'c', 3, "how many");
    f.addDuration(&s.timeout, "timeout", 't', std::chrono::minutes(1), "how long");
    f.addStrings(&s.labs, "lab", 0, "a lab (repeat for more)");
    root->add(std::move(set));

    auto exec = std::make_unique<Command>("exec [id] -- <command...>", "Run a command");
    exec->args = command::minimumArgs(1);
    exec->run = record(s);
    // exec binds -n to the same field as set but has no -q, so exec --quiet is refused.
    exec->flags().addString(&s.name, "name", 'n', "", "a name");
    root->add(std::move(exec));

    auto order = std::make_unique<Command>("order <x>", "Check the order of checks");
    order->args = command::exactArgs(1);
    order->run = record(s);
    order->flags().addString(&s.need, "need", 0, "", "needed").markRequired();
    root->add(std::move(order));

    auto secret = std::make_unique<Command>("secret", "Hidden");
    secret->hidden = true;
    secret->args = command::noArgs();
    secret->run = record(s);
    root->add(std::move(secret));
    return root;
}

// Captures what a stream receives.
class Capture {
public:
    // open_memstream grows buf_ and keeps len_ current as the stream is written. buf_ and len_ are
    // declared before f_, so they are initialised before their addresses are taken here.
    Capture() : f_(::open_memstream(&buf_, &len_)) {}
    ~Capture() {
        // The stream is closed before the buffer is freed, because closing can still write into
        // buf_.
        std::fclose(f_);
        std::free(buf_);
    }
    std::FILE* file() { return f_; }
    std::string text() {
        // buf_ and len_ reflect only what has been flushed, so the flush must come before reading
        // them.
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::FILE* f_;
};

struct Result {
    base::Status status;
    std::string out, err;
    // Empty for success and the failure's message otherwise, so tests compare it with a plain
    // string.
    std::string error() const { return status ? "" : status.error().message(); }
};

// Points the root's streams at fresh captures for one execute, then back at stdout and stderr
// before the captures are destroyed on return. The tree is therefore never left holding a closed
// stream.
inline Result run(Command& root, Args args) {
    Capture out, err;
    root.setOut(out.file());
    root.setErr(err.file());
    root.setArgs(std::move(args));
    // execute runs inside the initialiser, and the captured text is read only after it returns.
    Result r{root.execute(), "", ""};
    r.out = out.text();
    r.err = err.text();
    root.setOut(stdout);
    root.setErr(stderr);
    return r;
}

}  // namespace testcommand

/*
 * Implements `task ls` and `task check` and their hidden older spellings, all built by lsCmd and
 * checkCmd. Each command's flag storage lives in a shared_ptr that its run lambda captures, so the
 * pointers handed to the flag parser stay valid after construction. At run time the session is
 * resolved first. Then either the task list goes to emit with taskTable as its text form, or each
 * chosen task's check is started and awaited in turn through runOneCheck, with checkText printed
 * per outcome.
 */
#include "cli/task.h"

#include <fmt/format.h>

#include "base/interrupt.h"
#include "cli/api.h"
#include "cli/output.h"
#include "cli/session.h"

namespace cli {

namespace {

using Row = std::vector<gcell>;

// State "passed" is tested before InFlight, so a passed task shows "ok" even while in flight; any
// other state shows "..." when in flight, else "-".
gcell mark(const client::Task& t) {
    if (t.State == "passed") return {"ok", "32"};
    if (t.InFlight) return {"...", "33"};
    return {"-", "2"};
}

// Filled by the flag parser; wait defaults to three minutes as registered in checkCmd.
struct CheckFlags {
    std::string session, task;
    base::Duration wait{};
};

base::Status runTaskLs(command::Command& cmd, const command::Args& args, const std::string& flag) {
    auto c = api();
    // chosenSession picks between the --session flag and the positional argument; resolution
    // failures end the command before any listing.
    auto id = resolveSession(cmd.context(), c, chosenSession(flag, args), readyState);
    if (!id) return base::fail(id.error());
    return emit(cmd.out(), c.ListTasks(cmd.context(), *id), taskTable);
}

base::Status runTaskCheck(command::Command& cmd, const command::Args& args, const CheckFlags& f) {
    base::InterruptScope interrupt(cmd.context());
    // Every call below uses the scope's context rather than cmd.context().
    const auto& ctx = interrupt.context();
    auto c = api();
    auto id = resolveSession(ctx, c, chosenSession(f.session, args), readyState);
    if (!id) return base::fail(id.error());
    // The hidden `check` names the task as its second argument.
    std::string only = !f.task.empty() ? f.task : (f.session.empty() && args.size() > 1) ? args[1] : "";
    std::vector<std::string> ids;
    // A named task is checked directly without listing; otherwise every listed task's ID is
    // checked, in the order the platform listed them.
    if (!only.empty()) {
        ids.push_back(only);
    } else {
        auto listed = c.ListTasks(ctx, *id);
        if (!listed) return base::fail(listed.error());
        for (const auto& t : listed->Tasks) ids.push_back(t.ID);
    }
    // The first error from a check aborts the loop with no summary; outcomes already printed stay
    // printed.
    std::size_t failed = 0;
    for (const auto& task : ids) {
        auto o = runOneCheck(ctx, c, *id, task, f.wait);
        if (!o) return base::fail(o.error());
        if (!o->Passed) failed++;
        if (auto st = writeOut(cmd.out(), checkText(*o)); !st) return st;
    }
    // With 1 of 3 failing this returns "1/3 checks failed" as an error, so the exit is non-zero;
    // with no tasks listed, nothing fails and "all 0 checks passed" is printed.
    if (failed > 0) return base::failf("{}/{} checks failed", failed, ids.size());
    return writeOut(cmd.out(), fmt::format("all {} checks passed\n", ids.size()));
}

std::unique_ptr<command::Command> lsCmd(std::string use, command::ArgRule rule, bool hidden) {
    auto cmd = std::make_unique<command::Command>(std::move(use), "List a session's tasks and completion progress");
    cmd->hidden = hidden;
    // Heap storage so that sessionFlag and exclusiveSession keep a valid pointer after this
    // returns; the run lambda holds a copy of the shared_ptr.
    auto flag = std::make_shared<std::string>();
    sessionFlag(*cmd, flag.get());
    cmd->args = exclusiveSession(std::move(rule), flag.get());
    cmd->completeArgs = sessionArgument();
    cmd->run = [flag](command::Command& c, const command::Args& args) { return runTaskLs(c, args, *flag); };
    return cmd;
}

std::unique_ptr<command::Command> checkCmd(std::string use, command::ArgRule rule, bool hidden) {
    auto cmd = std::make_unique<command::Command>(std::move(use),
                                                  "Run one check, or every check in order; exit 0 iff all pass");
    cmd->hidden = hidden;
    // Same ownership as in lsCmd: every flag field lives in one shared CheckFlags kept alive by
    // the run lambda.
    auto f = std::make_shared<CheckFlags>();
    sessionFlag(*cmd, &f->session);
    cmd->flags().addString(&f->task, "task", 't', "", "run only this task's check");
    cmd->flags().addDuration(&f->wait, "wait", 0, std::chrono::minutes(3), "per-check verdict wait");
    cmd->args = exclusiveSession(std::move(rule), &f->session);
    cmd->completeArgs = sessionArgument();
    cmd->run = [f](command::Command& c, const command::Args& args) { return runTaskCheck(c, args, *f); };
    return cmd;
}

}  // namespace

std::string taskTable(const client::TasksResult& r) {
    // The header row comes first; task cells other than the state carry text only, and the closing
    // progress line reads e.g. "2/5 passed".
    std::vector<Row> rows{{{"STATE", "2"}, {"TASK", "2"}, {"MACHINE", "2"}, {"TITLE", "2"}}};
    for (const auto& t : r.Tasks) rows.push_back({mark(t), {t.ID}, {t.Machine}, {t.Title}});
    return grid(rows) + fmt::format("{}/{} passed\n", r.Progress.Passed, r.Progress.Total);
}

base::Result<CheckOutcome> runOneCheck(const base::Context& ctx, const client::Client& c, const std::string& session,
                                       const std::string& task, base::Duration wait) {
    // A failure to start is returned as is, without waiting.
    if (auto started = c.RunCheck(ctx, session, task); !started) return base::fail(started.error());
    return awaitCheck(ctx, c, session, task, wait);
}

base::Result<CheckOutcome> awaitCheck(const base::Context& ctx, const client::Client& c, const std::string& session,
                                      const std::string& task, base::Duration wait) {
    // WaitCheck's result is read through err and value; Passed is derived only from the final
    // State being "passed".
    auto done = c.WaitCheck(ctx, session, task, wait);
    if (!done) return base::fail(*done.err);
    const client::Task& t = done.value;
    return CheckOutcome{task, t.State, t.State == "passed", t.LastExit, t.LastOutput};
}

// For a failed check with LastExit 1 and LastOutput "a\nb" this gives "FAIL  t1 (exit 1)\n
// a\n      b\n"; each output line is indented six spaces, and output already ending in a newline
// leaves one blank line after it.
std::string checkText(const CheckOutcome& o) {
    std::string out = fmt::format("{}  {}", o.Passed ? "PASS" : "FAIL", o.Task);
    if (o.LastExit) out += fmt::format(" (exit {})", *o.LastExit);
    out += '\n';
    // Passed checks and checks without output get the header line only.
    if (o.Passed || o.LastOutput.empty()) return out;
    std::string_view rest = o.LastOutput;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
        out += "      ";
        out += rest.substr(0, n);
        rest.remove_prefix(n);
    }
    return out + "\n";
}

std::unique_ptr<command::Command> TaskCmd() {
    auto task = std::make_unique<command::Command>("task", "List a session's tasks and run their checks");
    // Both subcommands take at most one positional argument, the session.
    task->add(lsCmd("ls [session-id]", command::maximumArgs(1), false));
    task->add(checkCmd("check [session-id]", command::maximumArgs(1), false));
    return task;
}

// The older `tasks` form needs exactly one argument and is hidden from help.
std::unique_ptr<command::Command> tasksLegacyCmd() { return lsCmd("tasks <session-id>", command::exactArgs(1), true); }

std::unique_ptr<command::Command> checkLegacyCmd() {
    // Here the optional second argument is the task, which runTaskCheck reads only when --session
    // is empty.
    return checkCmd("check <session-id> [task-id]", command::rangeArgs(1, 2), true);
}

}  // namespace cli

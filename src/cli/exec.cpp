/*
 * Runs one command in a session machine through the platform API. runExec splits the session from
 * the command words at "--" and resolves a ready session. It then starts the exec and waits,
 * writes the decoded stdout and stderr, and turns the remote exit code into this process's exit
 * status. execCmd builds the command for both exec and session exec, keeping parsed flags in a
 * shared struct that the run closure reads.
 */
#include "cli/exec.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/interrupt.h"
#include "cli/api.h"
#include "cli/output.h"
#include "cli/root.h"
#include "cli/session.h"

namespace cli {

namespace {

// How much longer than the guest's own limit ruvictl waits for the answer.
constexpr auto kExecGrace = std::chrono::seconds(30);

// Flag values filled by the parser and read by runExec. timeout is the limit inside the guest, not
// the client's wait.
struct ExecFlags {
    std::string session, machine;
    base::Duration timeout{};
};

// The session text and the command words, as the "--" marker splits the
// positional arguments.
base::Status splitAtDash(const command::Command& cmd, const command::Args& args, const ExecFlags& f,
                         std::string& session, std::vector<std::string>& words) {
    // dash is the count of positional arguments before "--", negative when there is none. Usage
    // fails with no marker, with more than one argument before it, or with no words after it.
    // Example: "exec a8 -- ls" gives dash 1, session a8 and words [ls].
    int dash = cmd.argsLenAtDash();
    if (dash < 0 || dash > 1 || static_cast<std::size_t>(dash) == args.size())
        return base::failf("usage: {} [session-id] -- <command...>", cmd.commandPath());
    // A --session flag wins over a positional session; with both given, the positional one is
    // dropped because words still start at dash.
    session = !f.session.empty() ? f.session : dash == 1 ? args[0] : "";
    words.assign(args.begin() + dash, args.end());
    return {};
}

// The remote status as a process exit status: a status the system cannot
// carry (beyond 255, or negative) must not read as success.
int exitStatusOf(std::int64_t code) { return code >= 1 && code <= 255 ? static_cast<int>(code) : 1; }

base::Status runExec(command::Command& cmd, const command::Args& args, const ExecFlags& f) {
    std::string text;
    std::vector<std::string> words;
    if (auto st = splitAtDash(cmd, args, f, text, words); !st) return st;
    // Calls made with the scope's context can be cancelled by an interrupt while the command runs.
    base::InterruptScope interrupt(cmd.context());
    const auto& ctx = interrupt.context();
    auto c = api();
    auto session = resolveSession(ctx, c, text, readyState);
    if (!session) return base::fail(session.error());
    auto st = execCommand(ctx, c, *session, f.machine, f.timeout, words);
    if (!st) return base::fail(st.error());
    // A failed exec still arrives as a finished status; its state and error text are checked here.
    if (st->State == "failed") return base::failf("exec failed: {}", st->Error);
    if (!st->Result) return base::fail("exec done without a result");
    auto got = decodeExecOutput(*st->Result);
    if (!got) return base::fail(got.error());
    // Output is written before the timeout and exit checks, so a failing or killed command still
    // shows what it printed. stdout goes first, then stderr.
    if (auto w = writeOut(cmd.out(), got->Stdout); !w) return w;
    if (auto w = writeOut(cmd.err(), got->Stderr); !w) return w;
    if (st->Result->StdoutTruncated || st->Result->StderrTruncated)
        if (auto w = writeOut(cmd.err(), "ruvictl: output truncated at 1MiB per stream\n"); !w) return w;
    if (st->Result->TimedOut)
        return base::failf("command killed after the {} guest timeout", base::formatDuration(f.timeout));
    if (st->Result->ExitCode != 0)
        return base::fail(base::Error::make<exitCodeError>(exitStatusOf(st->Result->ExitCode), ""));
    return {};
}

}  // namespace

base::Result<client::ExecStatus> execCommand(const base::Context& ctx, const client::Client& c,
                                             const std::string& session, const std::string& machine,
                                             base::Duration timeout, const std::vector<std::string>& words) {
    // duration_cast truncates toward zero: a 1500ms timeout is sent as 1 second.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    auto id = c.Exec(ctx, session, machine, seconds, words);
    if (!id) return base::fail(id.error());
    // The wait allows the guest timeout plus 30 seconds, so the guest's own kill can report back
    // before the client gives up.
    auto done = c.WaitExec(ctx, *id, timeout + kExecGrace);
    // WaitExec's result exposes err and value instead of the Result interface used elsewhere.
    if (!done) return base::fail(*done.err);
    return std::move(done.value);
}

base::Result<ExecOutput> decodeExecOutput(const client::ExecResult& r) {
    auto out = base::base64Decode(r.StdoutB64);
    if (!out) return base::failf("decoding stdout: {}", out.error());
    auto err = base::base64Decode(r.StderrB64);
    if (!err) return base::failf("decoding stderr: {}", err.error());
    return ExecOutput{std::move(*out), std::move(*err)};
}

std::unique_ptr<command::Command> execCmd(std::string use, int leastArgs) {
    auto cmd = std::make_unique<command::Command>(std::move(use),
                                                  "Run a command inside a session machine (over vsock, no SSH)");
    cmd->example =
        "  ruvictl exec a899c26e -- kubectl get nodes\n"
        "  ruvictl exec a899c26e -m agent01 -- systemctl status k3s-agent";
    cmd->args = command::minimumArgs(leastArgs);
    auto f = std::make_shared<ExecFlags>();
    sessionFlag(*cmd, &f->session);
    cmd->flags().addString(&f->machine, "machine", 'm', "", "target machine (required for multi-machine sessions)");
    // Defaults to 30 seconds; the stated 1s..300s range is not checked here.
    cmd->flags().addDuration(&f->timeout, "timeout", 0, std::chrono::seconds(30),
                             "in-guest execution timeout (1s..300s)");
    cmd->completeArgs = sessionArgument();
    cmd->run = [f](command::Command& c, const command::Args& args) { return runExec(c, args, *f); };
    return cmd;
}

}  // namespace cli

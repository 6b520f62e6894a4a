/*
 * Defines the machine-access subcommands. Each command keeps its flags in a shared AccessFlags
 * that its run closure holds. ssh and ssh-key use placed to resolve the session, pick a key and
 * place it. ssh then spawns the system ssh with sshArgs and waits for it, while ssh-key prints
 * where the key went and a mapped ssh line when there is one. tunnel is the hidden bridge that
 * ssh's ProxyCommand runs, joining standard input and output to a port in the machine. ssh-proxy
 * and port-forward listen locally through serveForward and print an announcement built from the
 * bound address.
 */
#include "cli/sshcmd.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/process.h"
#include "cli/api.h"
#include "cli/output.h"
#include "cli/session.h"
#include "cli/ssh.h"
#include "cli/tunnel.h"

namespace cli {

namespace {

// One struct serves every command, and each command binds only some of the fields. port defaults
// to 22 and is a flag only in tunnel.
struct AccessFlags {
    std::string session, machine, key, address, local;
    std::int64_t port = 22;
};

void machineFlag(command::Command& cmd, AccessFlags& f) {
    cmd.flags().addString(&f.machine, "machine", 'm', "", "target machine (default: the session's only one)");
}

void keyFlag(command::Command& cmd, AccessFlags& f) {
    cmd.flags().addString(&f.key, "key", 0, "",
                          "public key to place, whose private half you hold (default: ruvictl's own)");
}

// The positional session before "--" (the rest goes to ssh), refused
// together with -s.
command::ArgRule sshArgRule(const std::string* session) {
    return {[session](const command::Command& c, const command::Args& args) -> base::Status {
                // A negative argsLenAtDash means there was no "--", so every argument counts as
                // positional. Otherwise only the arguments before the dash count. For example,
                // "ssh abc -- -L 8080:localhost:80" counts 1.
                std::size_t before = c.argsLenAtDash() < 0 ? args.size() : std::size_t(c.argsLenAtDash());
                if (before > 1) return base::failf("accepts at most 1 arg(s), received {}", before);
                // -s together with a positional session is refused. -s is allowed when the only
                // arguments come after "--".
                if (!session->empty() && before > 0)
                    return base::fail("pass either -s or a positional session id, not both");
                return {};
            },
            1};
}

// "127.0.0.1:2222" or "[::1]:2222", as our own listener reports it.
std::pair<std::string, std::int64_t> hostPort(std::string_view bound) {
    // rfind finds the port's colon, so the colons inside an IPv6 host stay in place. "[::1]:2222"
    // gives host "[::1]", which is stripped to "::1", and port 2222.
    auto colon = bound.rfind(':');
    std::string_view host = bound.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return {std::string(host), std::stoll(std::string(bound.substr(colon + 1)))};
}

// Serving ends only when accepting fails; commands run until interrupted.
base::Status serve(command::Command& cmd, const client::Client& c, std::string_view address,
                   const std::function<std::string(std::string_view)>& announce, const std::string& session,
                   std::int64_t port, const std::string& machine) {
    // The command's own context is not passed; serving runs under the background context.
    return serveForward(base::Context::background(), address, announce, cmd.out(), cmd.err(), c, session, port,
                        machine);
}

}  // namespace

base::Status runSSH(const base::Context& ctx, base::Report& report, std::string_view text, const std::string& machine,
                    const std::string& publicKeyPath, const std::vector<std::string>& extra) {
    // Order matters: the key is placed before this program locates its own executable, which ssh's
    // ProxyCommand must run as "tunnel".
    auto c = api();
    auto target = placed(ctx, c, report, text, machine, publicKeyPath);
    if (!target) return base::fail(target.error());
    auto self = base::executablePath();
    if (!self) return base::failf("finding ruvictl itself for ssh's ProxyCommand: {}", self.error());
    auto args = sshArgs(*self, target->session, target->machine, target->identity, extra);
    if (!args) return base::fail(args.error());
    base::ProcessRequest req;
    // argv[0] is the program name "ssh"; the built options follow it.
    req.argv = {"ssh"};
    req.argv.insert(req.argv.end(), args->begin(), args->end());
    auto p = base::startProcess(req);
    if (!p) return base::fail(p.error());
    auto st = p->wait();
    if (!st) return base::fail(st.error());
    // A signal is reported before the exit code is looked at.
    if (st->signal != 0) return base::failf("ssh ended by signal {}", st->signal);
    if (st->code != 0) return base::failf("exit status {}", st->code);
    return {};
}

std::unique_ptr<command::Command> sshCmd() {
    auto cmd = std::make_unique<command::Command>("ssh [session-id] [-- ssh args...]",
                                                  "Open a shell in a session machine over SSH, through the platform");
    cmd->example =
        "  ruvictl ssh a899c26e             # the id the cockpit shows, or the full one\n"
        "  ruvictl ssh a899c26e -m agent01  # a machine other than the only one\n"
        "  ruvictl ssh a899c26e -- -L 8080:localhost:80";
    // The flags hold raw pointers into this struct, so it lives behind a shared_ptr. The run
    // closure holds a copy, which keeps the struct alive as long as the command.
    auto f = std::make_shared<AccessFlags>();
    sessionFlag(*cmd, &f->session);
    machineFlag(*cmd, *f);
    keyFlag(*cmd, *f);
    cmd->args = sshArgRule(&f->session);
    cmd->completeArgs = sessionArgument();
    cmd->run = [f](command::Command& c, const command::Args& args) -> base::Status {
        // Uses the same split as sshArgRule. The session text is the -s value, otherwise the
        // single argument before the dash, otherwise empty.
        std::size_t before = c.argsLenAtDash() < 0 ? args.size() : std::size_t(c.argsLenAtDash());
        std::string text = !f->session.empty() ? f->session : before == 1 ? args[0] : "";
        // Everything from the dash onward goes to ssh. Without a dash, before equals args.size()
        // and extra is empty.
        std::vector<std::string> extra(args.begin() + static_cast<std::ptrdiff_t>(before), args.end());
        StreamReport report(c.err());
        // Buffered output is flushed first so it cannot appear after ssh's output on the same
        // stream.
        std::fflush(c.out());
        return runSSH(c.context(), report, text, f->machine, f->key, extra);
    };
    return cmd;
}

std::unique_ptr<command::Command> sshKeyCmd() {
    auto cmd = std::make_unique<command::Command>("ssh-key [session-id]", "Place your SSH key in a session machine");
    auto f = std::make_shared<AccessFlags>();
    sessionFlag(*cmd, &f->session);
    machineFlag(*cmd, *f);
    keyFlag(*cmd, *f);
    cmd->args = exclusiveSession(command::maximumArgs(1), &f->session);
    cmd->completeArgs = sessionArgument();
    cmd->run = [f](command::Command& cmd, const command::Args& args) -> base::Status {
        // The interrupt scope wraps the command's context. Placement and the later session lookup
        // both use the scope's context.
        base::InterruptScope interrupt(cmd.context());
        const auto& ctx = interrupt.context();
        auto c = api();
        StreamReport report(cmd.err());
        auto p = placed(ctx, c, report, chosenSession(f->session, args), f->machine, f->key);
        if (!p) return base::fail(p.error());
        if (auto w = writeOut(cmd.out(), fmt::format("placed your key in {}/{}\n", shortID(p->session), p->machine));
            !w)
            return w;
        // The ready-made line is a courtesy: the key is placed either way.
        auto detail = c.GetSession(ctx, p->session);
        // A failed lookup after placement still ends in success, because the key is already in the
        // machine.
        if (!detail) return {};
        // Only the chosen machine is checked. The loop stops at the first match whether or not
        // mappedSSH gave a line.
        for (const auto& m : detail->Machines) {
            if (m.Name != p->machine) continue;
            if (auto line = mappedSSH(p->identity, m); !line.empty()) return writeOut(cmd.out(), line + "\n");
            break;
        }
        return {};
    };
    return cmd;
}

std::unique_ptr<command::Command> tunnelCmd() {
    auto cmd = std::make_unique<command::Command>("tunnel <session-id> -m <machine> -p <port>",
                                                  "Bridge stdin and stdout to a port inside a session machine");
    // The command is hidden because it is run as ssh's ProxyCommand, not typed by users.
    cmd->hidden = true;
    auto f = std::make_shared<AccessFlags>();
    machineFlag(*cmd, *f);
    cmd->flags().addInt(&f->port, "port", 'p', 22, "port inside the machine");
    // The session must be a positional argument, since this command has no -s flag.
    cmd->args = command::exactArgs(1);
    cmd->run = [f](command::Command& cmd, const command::Args& args) -> base::Status {
        const auto& ctx = cmd.context();
        auto c = api();
        // The id is resolved again among ready sessions, so a session that is no longer ready is
        // refused before any bridging starts.
        auto session = resolveSession(ctx, c, args[0], readyState);
        if (!session) return base::fail(session.error());
        // The FILE buffer is flushed so nothing left in it mixes with the bytes that tunnelStdio
        // writes to the raw descriptor.
        std::fflush(cmd.out());
        return tunnelStdio(ctx, c, *session, f->machine, f->port, fileno(stdin), fileno(cmd.out()));
    };
    return cmd;
}

std::unique_ptr<command::Command> sshProxyCmd() {
    auto cmd = std::make_unique<command::Command>("ssh-proxy [session-id]",
                                                  "Serve a local port for ssh, scp and editors into a session machine");
    cmd->example =
        "  ruvictl ssh-proxy a899c26e --address 127.0.0.1:2222\n"
        "  ssh -i ~/.config/ruvi/ssh/id_ed25519 -p 2222 student@127.0.0.1";
    auto f = std::make_shared<AccessFlags>();
    sessionFlag(*cmd, &f->session);
    machineFlag(*cmd, *f);
    keyFlag(*cmd, *f);
    // Port 0 lets the system choose a free port, and announce reports the port actually bound.
    cmd->flags().addString(&f->address, "address", 0, "127.0.0.1:0", "local address to listen on (port 0: a free one)");
    cmd->args = exclusiveSession(command::maximumArgs(1), &f->session);
    cmd->completeArgs = sessionArgument();
    cmd->run = [f](command::Command& cmd, const command::Args& args) -> base::Status {
        auto c = api();
        StreamReport report(cmd.err());
        auto p = placed(cmd.context(), c, report, chosenSession(f->session, args), f->machine, f->key);
        if (!p) return base::fail(p.error());
        // announce runs with the address actually bound. hostPort splits it so sshLine can print a
        // ready ssh command; the remote port is always 22.
        auto announce = [&](std::string_view bound) {
            auto [host, port] = hostPort(bound);
            return fmt::format("SSH proxy for {}/{} on {}\n{}\n", shortID(p->session), p->machine, bound,
                               sshLine(p->identity, host, port));
        };
        return serve(cmd, c, f->address, announce, p->session, 22, p->machine);
    };
    return cmd;
}

std::unique_ptr<command::Command> portForwardCmd() {
    auto cmd = std::make_unique<command::Command>("port-forward [session-id] -L [local_host:][local_port:]remote_port",
                                                  "Forward a local port to a port inside a session machine");
    cmd->example = "  ruvictl port-forward a899c26e -L 8080:80";
    auto f = std::make_shared<AccessFlags>();
    sessionFlag(*cmd, &f->session);
    machineFlag(*cmd, *f);
    cmd->flags().addString(&f->local, "local", 'L', "", "[local_host:][local_port:]remote_port").markRequired();
    cmd->args = exclusiveSession(command::maximumArgs(1), &f->session);
    cmd->completeArgs = sessionArgument();
    cmd->run = [f](command::Command& cmd, const command::Args& args) -> base::Status {
        // The forward spec is parsed before any API call, so bad -L syntax fails without any
        // network traffic.
        auto fwd = parseForward(f->local);
        if (!fwd) return base::fail(fwd.error());
        auto c = api();
        // port-forward places no key; it only resolves the session and the machine.
        auto target = sessionMachine(cmd.context(), c, chosenSession(f->session, args), f->machine);
        if (!target) return base::fail(target.error());
        auto announce = [&](std::string_view bound) {
            return fmt::format("Forwarding {} -> {}:{}\n", bound, target->machine, fwd->remotePort);
        };
        // The listen address and the remote port both come from the parsed -L value.
        return serve(cmd, c, fwd->listen, announce, target->session, fwd->remotePort, target->machine);
    };
    return cmd;
}

}  // namespace cli

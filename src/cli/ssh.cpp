/*
 * Sets up SSH access to a session machine in three parts: choosing or creating a key pair, asking
 * the platform to place the public key, and building the argument list for the system ssh. placed
 * runs sessionMachine, playerKey and placeKey in that order, so placement starts only once both
 * the target and the key are known. sshArgs makes ssh reach the machine through this program's
 * tunnel command as its ProxyCommand. It also gives ssh a per-machine host key alias and a
 * known_hosts file in the SSH directory. Values put into ssh options are escaped for ssh's "%"
 * expansion and its quoting, and the session and machine names are checked before they can reach a
 * shell.
 */
#include "cli/ssh.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/ranges.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/sshkey.h"
#include "cli/output.h"
#include "cli/session.h"

namespace cli {

namespace {

// Accepts only names that start with an ASCII letter or digit and go on with letters, digits, "_",
// "." or "-". The empty string is refused, as are a leading "-" or "." and any space or shell
// metacharacter.
bool safeName(std::string_view s) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (s.empty() || !alnum(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// ssh expands "%" sequences in file names and commands; "%%" is one "%".
std::string doublePercent(std::string_view s) {
    std::string out;
    for (char c : s) {
        out += c;
        // "50%" becomes "50%%", which ssh turns back into "50%".
        if (c == '%') out += '%';
    }
    return out;
}

// A value of an -o option between double quotes, as ssh splits its
// configuration lines: a backslash escapes a quote or a backslash.
std::string configQuoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // The text a"b\c becomes "a\"b\\c" with the surrounding quotes added.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Steps run in order: generate the key, encode the private file, create the parent directory as
// 0700, write the private key, then write the public line. A failure at any step returns at once,
// so a public file is written only after the private one.
base::Result<std::string> makeKey(const std::string& path) {
    auto key = base::sshkey::generate();
    if (!key) return base::fail(key.error());
    auto priv = base::sshkey::privateKeyFile(*key, "ruvictl");
    if (!priv) return base::fail(priv.error());
    if (auto st = base::mkdirAll(base::dirName(path), 0700); !st) return base::fail(st.error());
    if (auto st = base::writeFile(path, *priv, 0600); !st) return base::fail(st.error());
    // The chmod after writing leaves the private key at 0600 whatever mode the file had before.
    if (::chmod(path.c_str(), 0600) != 0) return base::fail(base::sysError("chmod", path, errno));
    // The returned line is the same text written to the .pub file, including the " ruvictl"
    // comment and the newline.
    std::string line = base::sshkey::authorizedKey(*key) + " ruvictl\n";
    if (auto st = base::writeFile(path + ".pub", line, 0644); !st) return base::fail(st.error());
    return line;
}

// With a given path, that file's text is the public key. The identity is the same path with ".pub"
// removed when that file exists, otherwise the given path. For example, "work.pub" next to an
// existing "work" gives identity "work".
base::Result<PlayerKey> playerKey(const std::string& publicKeyPath, base::Report& report) {
    if (!publicKeyPath.empty()) {
        auto text = base::readFile(publicKeyPath);
        if (!text) return base::fail(text.error());
        std::string identity = publicKeyPath;
        if (std::string_view(publicKeyPath).ends_with(".pub")) {
            std::string priv = publicKeyPath.substr(0, publicKeyPath.size() - 4);
            if (base::fileExists(priv)) identity = priv;
        }
        return PlayerKey{std::move(*text), std::move(identity)};
    }
    std::string dir = sshDir();
    // An empty sshDir means there is no configuration directory to hold the key, so nothing is
    // made.
    if (dir.empty()) return base::fail("no config directory for the SSH key: set XDG_CONFIG_HOME");
    std::string keyPath = base::joinPath(dir, "id_ed25519");
    // An existing id_ed25519.pub is reused as it is. Only a failed read of it leads to makeKey.
    if (auto text = base::readFile(keyPath + ".pub")) return PlayerKey{std::move(*text), keyPath};
    auto line = makeKey(keyPath);
    if (!line) return base::failf("making an SSH key at {}: {}", keyPath, line.error());
    // The report is told only when a key was actually made.
    report.line(fmt::format("made an SSH key at {}", keyPath));
    return PlayerKey{std::move(*line), keyPath};
}

base::Status placeKey(const base::Context& ctx, const client::Client& c, std::string_view session,
                      std::string_view machine, std::string_view publicKey, base::Duration limit) {
    // The request only starts the placement. The returned exec handle is then polled with GetExec
    // until it ends.
    auto exec = c.PlaceSSHKey(ctx, session, machine, publicKey);
    if (!exec) return base::fail(exec.error());
    // The deadline is counted from after the request. It is checked before each sleep, so the last
    // poll can happen up to one wait after the deadline.
    auto deadline = base::Clock::now() + limit;
    base::Duration wait = std::chrono::milliseconds(150);
    for (;;) {
        if (base::Clock::now() >= deadline)
            return base::failf("placing the key took longer than {}", base::formatDuration(limit));
        // A sleep cut short by the context ends the wait with the context's error, or with
        // Cancelled if the context holds none.
        if (!ctx.sleepFor(wait)) return base::fail(ctx.err().value_or(base::Error::make<base::Cancelled>()));
        auto st = c.GetExec(ctx, *exec);
        if (!st) return base::fail(st.error());
        // "failed" is the exec's own failure. "done" still needs a result with exit code 0. Any
        // other state keeps polling.
        if (st->State == "failed") return base::failf("placing the key failed: {}", st->Error);
        if (st->State == "done") {
            if (!st->Result || st->Result->ExitCode != 0) return base::fail("placing the key failed in the machine");
            return {};
        }
        // The waits run 150, 250, 350 and so on up to 950 ms, then stay at 1 s.
        wait = std::min<base::Duration>(wait + std::chrono::milliseconds(100), std::chrono::seconds(1));
    }
}

base::Result<SessionMachine> sessionMachine(const base::Context& ctx, const client::Client& c, std::string_view text,
                                            const std::string& machine) {
    // Only ready sessions are matched, through readyState.
    auto id = resolveSession(ctx, c, text, readyState);
    if (!id) return base::fail(id.error());
    // A machine that was named is returned without a GetSession call, so it is never checked
    // against the session.
    if (!machine.empty()) return SessionMachine{*id, machine};
    auto detail = c.GetSession(ctx, *id);
    if (!detail) return base::fail(detail.error());
    // Zero machines and several machines both fail. The message lists the names, for example
    // "session abc has 2 machines; pass -m box|web"; with zero machines the list is empty.
    if (detail->Machines.size() != 1) {
        std::vector<std::string> names;
        for (const auto& m : detail->Machines) names.push_back(m.Name);
        return base::failf("session {} has {} machines; pass -m {}", shortID(*id), detail->Machines.size(),
                           fmt::join(names, "|"));
    }
    return SessionMachine{*id, detail->Machines.front().Name};
}

base::Result<Placed> placed(const base::Context& ctx, const client::Client& c, base::Report& report,
                            std::string_view text, const std::string& machine, const std::string& publicKeyPath) {
    auto target = sessionMachine(ctx, c, text, machine);
    if (!target) return base::fail(target.error());
    auto key = playerKey(publicKeyPath, report);
    if (!key) return base::fail(key.error());
    if (auto st = placeKey(ctx, c, target->session, target->machine, key->publicKey); !st)
        return base::fail(st.error());
    return Placed{std::move(target->session), std::move(target->machine), std::move(key->identity)};
}

// session and machine go into the ProxyCommand unquoted, and self goes inside double quotes. So
// session and machine must pass safeName, and self may hold no ", $, ` or \. The value of self is
// still doubled for "%".
base::Result<std::vector<std::string>> sshArgs(const std::string& self, const std::string& session,
                                               const std::string& machine, const std::string& identity,
                                               const std::vector<std::string>& extra) {
    // These values reach the shell that ssh runs the ProxyCommand with.
    if (!safeName(session) || !safeName(machine) || self.find_first_of("\"$`\\") != std::string::npos)
        return base::failf("refusing to build ssh's ProxyCommand from session {}, machine {} and {}",
                           base::quote(session), base::quote(machine), base::quote(self));
    // HostKeyAlias "ruvi-<short id>-<machine>" gives each session machine its own known_hosts
    // entry. accept-new records a key on first contact and refuses a changed one.
    std::string dir = sshDir();
    // Without the directory ssh could never record a host key there, and
    // every later connection would go unpinned.
    if (auto st = base::mkdirAll(dir, 0700); !st) return base::fail(st.error());
    // IdentityFile rather than -i: ssh looks for the -i file before it
    // expands "%%", so a path holding "%" would lose its key.
    std::vector<std::string> args = {
        "-o",
        "IdentityFile=" + configQuoted(doublePercent(identity)),
        "-o",
        "ProxyCommand=\"" + doublePercent(self) + "\" tunnel " + session + " -m " + machine + " -p 22",
        "-o",
        "ServerAliveInterval=15",
        "-o",
        "HostKeyAlias=ruvi-" + shortID(session) + "-" + machine,
        "-o",
        "UserKnownHostsFile=" + configQuoted(doublePercent(base::joinPath(dir, "known_hosts"))),
        "-o",
        "StrictHostKeyChecking=accept-new",
        "student@" + machine,
    };
    // extra is appended after the "student@machine" destination, unchanged and without escaping.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace cli

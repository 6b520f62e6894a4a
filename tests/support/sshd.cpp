#include "support/sshd.h"

#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace testsupport {

namespace {

constexpr const char* kSSHD = "/usr/sbin/sshd";
constexpr const char* kUser = "student";

bool run(std::vector<std::string> argv) {
    // Output and errors are discarded; only a successful exit counts.
    base::ProcessRequest req{std::move(argv)};
    req.out = base::Stdio::Null;
    req.err = base::Stdio::Null;
    auto r = base::runProcess(base::Context::background(), req);
    return r && r->status.success();
}

}  // namespace

std::string SSHServer::unavailable() {
    if (geteuid() != 0)
        return "a real sshd logs in as the user \"student\" only when started by root; run the tests as root";
    if (access(kSSHD, X_OK) != 0) return "no /usr/sbin/sshd: install Debian's openssh-server";
    if (!getpwnam(kUser)) {
        // "*": no password, yet not a locked account, which sshd would refuse.
        // Several test processes may race to create the user; one wins.
        run({"useradd", "--create-home", "--shell", "/bin/sh", "--password", "*", kUser});
        if (!getpwnam(kUser)) return "could not create the user \"student\" with useradd";
    }
    // A '!' at the start of the shadow password marks a locked account; the check is skipped when
    // the shadow entry cannot be read.
    if (const spwd* sp = getspnam(kUser); sp && sp->sp_pwdp && sp->sp_pwdp[0] == '!')
        return "the user \"student\" exists but is locked, so sshd would refuse it";
    // Debian's sshd wants its privilege separation directory.
    if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) return "cannot create /run/sshd";
    return "";
}

struct SSHServer::Impl {
    TempDir dir;
    int port = 0;
    base::Process proc;
    std::thread reader;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::string log;
    bool listening = false, ended = false;
    std::atomic<bool> stopping{false};

    std::string keys() const { return dir.join("authorized_keys"); }

    // Starts sshd and waits for it to say it listens; false when it ended.
    bool start(int p) {
        port = p;
        // StrictModes no lets sshd accept key files whatever their owner and modes, and PidFile
        // none writes no pid file. AllowUsers limits logins to the one user, and MaxStartups 100
        // lets many parallel test connections wait unauthenticated.
        std::string config = fmt::format(
            "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile none\nAuthorizedKeysFile {}\n"
            "UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PubkeyAuthentication yes\nAllowUsers {}\nSubsystem sftp internal-sftp\nMaxStartups 100\n"
            "LogLevel VERBOSE\n",
            p, dir.join("host_ed25519"), keys(), kUser);
        if (!base::writeFile(dir.join("sshd_config"), config, 0600)) return false;
        // -D keeps sshd in the foreground, so proc is sshd itself; -e sends its log to standard
        // error, the pipe read below.
        base::ProcessRequest req{{kSSHD, "-D", "-e", "-f", dir.join("sshd_config")}};
        req.in = base::Stdio::Null;
        req.out = base::Stdio::Null;
        req.err = base::Stdio::Pipe;
        auto started = base::startProcess(req);
        if (!started) throw std::runtime_error(started.error().message());
        proc = std::move(*started);
        {
            std::lock_guard lk(mu);
            // Reset because start runs again on the same Impl after a failed attempt.
            listening = ended = false;
        }
        stopping = false;
        reader = std::thread([this, fd = proc.stderrFd()] {
            // Polled: sshd's children share the pipe and may hold it open
            // after sshd itself is gone.
            char buf[4096];
            for (;;) {
                pollfd pfd{fd, POLLIN, 0};
                // The 100 ms timeout lets the reader notice stopping even while a child of sshd
                // keeps the pipe open; a poll error falls through to read.
                if (::poll(&pfd, 1, 100) == 0) {
                    if (stopping) break;
                    continue;
                }
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lk(mu);
                log.append(buf, static_cast<std::size_t>(n));
                // The whole log is searched after each chunk, so a line split across two reads is
                // still found; the text includes this attempt's port.
                if (log.find(fmt::format("Server listening on 127.0.0.1 port {}.", port)) != std::string::npos)
                    listening = true;
                cv.notify_all();
            }
            std::lock_guard lk(mu);
            ended = true;
            cv.notify_all();
        });
        std::unique_lock lk(mu);
        // Returns false after 20 seconds without the line, or as soon as the pipe ends, as when
        // sshd exits because the port was taken.
        cv.wait_for(lk, std::chrono::seconds(20), [this] { return listening || ended; });
        return listening;
    }

    void stop() {
        if (proc.pid() > 0) {
            proc.kill(SIGTERM);
            (void)proc.wait();
        }
        // stopping is set only after sshd is reaped, so the reader drains the remaining log first;
        // it then exits at end of file or its next poll timeout.
        stopping = true;
        if (reader.joinable()) reader.join();
    }
};

SSHServer::SSHServer() : impl_(std::make_unique<Impl>()) {
    // The directory is read by sshd as the user it logs in.
    chmod(impl_->dir.path().c_str(), 0755);
    if (!run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", impl_->dir.join("host_ed25519")}))
        throw std::runtime_error("ssh-keygen could not make a host key");
    // An empty, world-readable authorized_keys exists from the start, so sshd finds the file
    // before any key is authorized.
    if (!base::writeFile(impl_->keys(), "", 0644)) throw std::runtime_error("cannot write authorized_keys");
    // The free port may be taken between the look and sshd's bind: try again.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (impl_->start(unusedPort())) return;
        // stop joins the reader, so the next start can assign a new thread to it; assigning to a
        // joinable std::thread would call std::terminate.
        impl_->stop();
    }
    // The log holds the output of every attempt, since start appends to it without clearing it.
    throw std::runtime_error("sshd did not start:\n" + log());
}

SSHServer::~SSHServer() { impl_->stop(); }

int SSHServer::port() const { return impl_->port; }

void SSHServer::authorize(std::string_view publicKey) {
    // The lock keeps two concurrent appends from interleaving in the file.
    std::lock_guard lk(impl_->mu);
    std::ofstream f(impl_->keys(), std::ios::app);
    f << publicKey;
    if (!publicKey.ends_with('\n')) f << '\n';
}

void SSHServer::placement(PlatformStandIn& api) {
    api.on("POST", "/v1/sessions/*/ssh-keys", [this](const RecordedRequest& req) {
        // The key is authorized before the answer goes back, so it is in place when the client
        // polls the exec; a missing public_key appends an empty line.
        authorize(req.json().value("public_key", ""));
        return Answer::json({{"exec_id", "place-1"}});
    });
    // Every placement gets the same exec id, and polling it reports a finished run with exit code
    // 0 and empty output.
    api.on("GET", "/v1/execs/place-1",
           Answer::json({{"state", "done"}, {"result", {{"exit_code", 0}, {"stdout_b64", ""}, {"stderr_b64", ""}}}}));
}

std::string SSHServer::log() const {
    std::lock_guard lk(impl_->mu);
    return impl_->log;
}

}  // namespace testsupport

/*
 * Starts child processes with posix_spawn, resolving argv[0] through lookPath, and returns a
 * Process that owns the pid and the parent's pipe ends. drive runs a poll loop that feeds stdin
 * and passes stdout and stderr chunks to callbacks. It then waits for the exit while still
 * watching the context. runProcess and runProcessTo are thin callers of drive that collect the
 * output into strings or copy it to a Writer. reapInBackground hands a Process to a detached
 * thread that reaps it. wait clears pid_, so later kill calls do nothing and a second wait fails.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/quote.h"

extern char** environ;

namespace base {

Status ExitStatus::err() const {
    if (success()) return {};
    // A normal exit with a nonzero code, for example 3, gives "exit status 3".
    if (signal == 0) return failf("exit status {}", code);
    std::string name = ::strsignal(signal);
    // The first letter of strsignal's description is lowered, so a description "Killed" becomes
    // "signal: killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return failf("signal: {}", name);
}

namespace {

// The system's default search path, for when PATH is unset.
std::string defaultPath() {
    char buf[256];
    // confstr returns the size needed including the terminating NUL. Zero means no value and a
    // size above buf means truncated; both fall back to "/bin:/usr/bin".
    std::size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    return n > 0 && n <= sizeof buf ? std::string(buf) : "/bin:/usr/bin";
}

}  // namespace

// Members start at their -1 defaults and are then swapped, so the moved-from object holds no pid
// or descriptors and its destructor closes nothing.
Process::Process(Process&& o) noexcept { *this = std::move(o); }

// Swapping hands the target's old descriptors to o, which closes them when it is destroyed.
Process& Process::operator=(Process&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    std::swap(err_, o.err_);
    return *this;
}

Process::~Process() {
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

void Process::closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

Result<ExitStatus> Process::wait() {
    if (pid_ <= 0) return fail("wait: no process");
    int st = 0;
    // Retries after an interrupted wait; any other error leaves pid_ set.
    while (::waitpid(pid_, &st, 0) < 0) {
        if (errno != EINTR) return fail(sysError("wait", std::to_string(pid_), errno));
    }
    // Cleared once reaped, so kill cannot signal a pid the system may have reused.
    pid_ = -1;
    ExitStatus es;
    if (WIFEXITED(st)) {
        es.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        es.code = -1;
        es.signal = WTERMSIG(st);
    }
    return es;
}

void Process::kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

Result<std::string> lookPath(std::string_view name) {
    auto executable = [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    // A name containing '/' is used as given, relative to the current directory. A failure always
    // reports the ENOENT text, whatever stat or access returned.
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (executable(p)) return p;
        return failf("exec: {}: {}", quote(name), errnoText(ENOENT));
    }
    // No PATH means the system's default directories. Only absolute
    // directories are searched: an empty or relative element would make the
    // current directory (wherever the command runs) supply the program.
    const char* env = std::getenv("PATH");
    std::string path = env ? env : defaultPath();
    std::string_view dirs = path;
    // Example: PATH "/usr/bin::bin" tries only /usr/bin/name; the empty element and "bin" are
    // skipped. The last element has no colon after it and ends the loop.
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        if (dir.starts_with('/'))
            if (std::string p = std::string(dir) + "/" + std::string(name); executable(p)) return p;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return failf("exec: {}: executable file not found in $PATH", quote(name));
}

Result<std::string> executablePath() {
    char buf[PATH_MAX];
    // readlink does not add a NUL. A result that fills buf completely may have been cut short, so
    // it is refused.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
    if (static_cast<std::size_t>(n) == sizeof buf) return fail("readlink /proc/self/exe: path too long");
    return std::string(buf, static_cast<std::size_t>(n));
}

Result<Process> startProcess(const ProcessRequest& req) {
    if (req.argv.empty()) return fail("exec: no command");
    auto path = lookPath(req.argv[0]);
    if (!path) return fail(path.error());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Entries start at -1 so that cleanup closes only the pipes that were actually created.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    Stdio modes[3] = {req.in, req.out, req.err};
    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&fa);
        for (auto& p : pipes)
            for (int fd : p)
                if (fd >= 0) ::close(fd);
    };
    // Inherit adds no action, so the child keeps the parent's descriptor. Null opens /dev/null,
    // read-only for stdin and write-only for the others.
    for (int i = 0; i < 3; i++) {
        if (modes[i] == Stdio::Null) {
            posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        } else if (modes[i] == Stdio::Pipe) {
            // O_CLOEXEC keeps the parent's ends out of this child and any other. The dup2 in the
            // child creates a descriptor without that flag, so the child's copy survives exec.
            if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
                int e = errno;
                cleanup();
                return fail(sysError("pipe", req.argv[0], e));
            }
            // The child reads from stdin's pipe and writes to the pipes for stdout and stderr.
            int child = i == 0 ? pipes[i][0] : pipes[i][1];
            posix_spawn_file_actions_adddup2(&fa, child, i);
        } else if (modes[i] == Stdio::Stdout && i == 2) {
            // File actions run in order, so stdout is already set up when it is copied onto 2;
            // with out set to Pipe, both streams share one pipe. Stdout given for stdin or stdout
            // acts as Inherit.
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
    }
    if (!req.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, req.dir.c_str());

    std::vector<char*> argv;
    // posix_spawn takes non-const pointers; the strings belong to req, which outlives the call.
    for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (req.env) {
        for (const auto& e : *req.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // SIGPIPE is reset to its default in the child, whatever disposition the parent has.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    // posix_spawn returns an error number rather than setting errno, hence errnoText(rc).
    int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), req.env ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        cleanup();
        return failf("fork/exec {}: {}", *path, errnoText(rc));
    }
    Process p;
    p.pid_ = pid;
    // Keep the parent's ends, close the child's.
    int* mine[3] = {&p.in_, &p.out_, &p.err_};
    // For stdin the parent keeps the write end, for the other streams the read end. The child's
    // end is closed here.
    for (int i = 0; i < 3; i++) {
        if (pipes[i][0] < 0) continue;
        *mine[i] = i == 0 ? pipes[i][1] : pipes[i][0];
        ::close(i == 0 ? pipes[i][0] : pipes[i][1]);
        pipes[i][0] = pipes[i][1] = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

namespace {

using Chunk = std::function<void(std::string_view)>;

// Feeds input to the child and hands what it writes on its pipes to onOut
// and onErr, until it ends or ctx is cancelled (then it is killed).
Result<ExitStatus> drive(const Context& ctx, const ProcessRequest& req, std::string_view input, const Chunk& onOut,
                         const Chunk& onErr) {
    auto p = startProcess(req);
    if (!p) return fail(p.error());
    int inFd = p->stdinFd(), outFd = p->stdoutFd(), errFd = p->stderrFd();
    // Only stdin is non-blocking, so a child that stops reading cannot stall the loop. A partial
    // write simply waits for the next POLLOUT.
    if (inFd >= 0) ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
    // Empty input closes stdin at once, so the child sees end of input.
    if (inFd >= 0 && input.empty()) {
        p->closeStdin();
        inFd = -1;
    }
    bool killed = false;
    while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
        // The kill is sent once; the loop keeps draining until the child's pipe ends close.
        if (!killed && ctx.done()) {
            p->kill(SIGKILL);
            killed = true;
        }
        pollfd fds[3];
        int n = 0;
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        // The 50 ms timeout makes the loop recheck cancellation even when no data arrives.
        int r = ::poll(fds, static_cast<nfds_t>(n), 50);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = ::write(inFd, input.data(), input.size());
                if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
                // A hard write error, such as a child that closed its stdin, stops feeding input;
                // EAGAIN and EINTR retry on a later poll.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
                    p->closeStdin();
                    inFd = -1;
                }
            } else {
                char buf[65536];
                ssize_t m = ::read(fds[i].fd, buf, sizeof buf);
                if (m > 0) {
                    (fds[i].fd == outFd ? onOut : onErr)(std::string_view(buf, static_cast<std::size_t>(m)));
                } else if (m == 0 || (errno != EAGAIN && errno != EINTR)) {
                    (fds[i].fd == outFd ? outFd : errFd) = -1;
                }
            }
        }
    }
    // No pipes left to watch: wait, still honouring the context.
    while (!killed) {
        // Look without reaping; wait() below collects the status.
        siginfo_t info{};
        // WNOHANG|WNOWAIT reports whether the child has exited without reaping it. A nonzero
        // si_pid means it has.
        int r = ::waitid(P_PID, static_cast<id_t>(p->pid()), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || info.si_pid != 0) break;
        if (ctx.done()) {
            p->kill(SIGKILL);
            killed = true;
            break;
        }
        // Checks about every 5 ms. The loop is skipped entirely when the child was already killed.
        ctx.sleepFor(std::chrono::milliseconds(5));
    }
    auto st = p->wait();
    if (!st) return fail(st.error());
    // After a kill, the context's error (or Cancelled) is returned even if the child finished
    // normally first.
    if (killed) return fail(ctx.err().value_or(Error::make<Cancelled>()));
    return *st;
}

}  // namespace

Result<ProcessOutput> runProcess(const Context& ctx, const ProcessRequest& req, std::string_view input) {
    ProcessOutput res;
    auto st = drive(
        ctx, req, input, [&](std::string_view s) { res.out.append(s); },
        [&](std::string_view s) { res.err.append(s); });
    if (!st) return fail(st.error());
    res.status = *st;
    return res;
}

Result<ExitStatus> runProcessTo(const Context& ctx, ProcessRequest req, Writer& sink) {
    // The request's stdio is overridden: stdin comes from /dev/null, and stderr joins stdout on
    // one pipe, so only the out callback is ever called.
    req.in = Stdio::Null;
    req.out = Stdio::Pipe;
    req.err = Stdio::Stdout;
    std::optional<Error> failed;
    auto copy = [&](std::string_view s) {
        // After the first sink error, chunks are dropped but still read, so the child is never
        // blocked on a full pipe.
        if (failed) return;
        if (auto st = sink.write(std::span<const char>(s.data(), s.size())); !st) failed = st.error();
    };
    auto st = drive(ctx, req, {}, copy, copy);
    // A failure from drive takes precedence over a sink error, which in turn takes precedence over
    // the exit status.
    if (!st) return fail(st.error());
    if (failed) return fail(*failed);
    return *st;
}

void reapInBackground(const Context& ctx, Process p) {
    // The waiter sees the process end without reaping it first, so that a
    // cancellation can never signal a process id that was handed on.
    struct Reaper {
        std::mutex mu;
        bool ended = false;
    };
    auto r = std::make_shared<Reaper>();
    std::thread([ctx, r, p = std::move(p)]() mutable {
        pid_t pid = p.pid();
        auto stop = ctx.onCancel([r, pid] {
            std::lock_guard lk(r->mu);
            if (!r->ended) ::kill(pid, SIGKILL);
        });
        siginfo_t info{};
        // This blocks until exit, but WNOWAIT leaves the child unreaped, so its pid cannot be
        // reused while ended is false.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        {
            // Under the mutex, the cancel callback either signals before this point, while the pid
            // still belongs to the child, or sees ended and does nothing.
            std::lock_guard lk(r->mu);
            r->ended = true;
        }
        (void)p.wait();
    }).detach();
}

}  // namespace base

/*
 * Runs a program with its output and its error each on a pipe or a raw pseudo-terminal, and its
 * input on /dev/null or on a pseudo-terminal without echo. It writes req.input to that input and
 * collects both outputs until they close or req.timeout passes. A Channel ties each read end to
 * the string it fills, and openChannel sets one up. runOnTerminals builds argv and envp before
 * forking, polls whichever channels are still open, then reaps the child. Setup failures come back
 * in RunResult::failure rather than as exceptions.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace testsupport {

namespace {

// One end the child writes to and the parent reads from.
struct Channel {
    int read = -1, write = -1;
    std::string* into = nullptr;
};

// Returns an empty string on success, or an error text. For a terminal, the read end is the master
// and the write end is the slave, which is put in raw mode so the child's bytes arrive without
// newline translation.
std::string openChannel(bool terminal, Channel& c) {
    if (!terminal) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
        c.read = p[0];
        c.write = p[1];
        return {};
    }
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) return std::string("posix_openpt: ") + std::strerror(errno);
    c.read = m;
    c.write = ::open(::ptsname(m), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (c.write < 0) return std::string("open pty: ") + std::strerror(errno);
    termios t;
    ::tcgetattr(c.write, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(c.write, TCSANOW, &t);
    return {};
}

}  // namespace

RunResult runOnTerminals(const std::string& program, const RunRequest& req, Terminals t) {
    RunResult r;
    Channel out{-1, -1, &r.out}, err{-1, -1, &r.err};
    // Closes whatever has been opened and skips descriptors that are still -1, so it can be called
    // at any failure point.
    auto closeAll = [&] {
        for (int fd : {out.read, out.write, err.read, err.write})
            if (fd >= 0) ::close(fd);
    };
    auto failed = [&](std::string why) {
        closeAll();
        r.failure = std::move(why);
        return r;
    };
    if (auto e = openChannel(t.out, out); !e.empty()) return failed(e);
    if (auto e = openChannel(t.err, err); !e.empty()) return failed(e);
    // A terminal standard input keeps its line discipline; only the echo
    // goes, so nothing comes back to read.
    int inMaster = -1, inSlave = -1;
    if (t.in) {
        inMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (inMaster < 0 || ::grantpt(inMaster) != 0 || ::unlockpt(inMaster) != 0 ||
            (inSlave = ::open(::ptsname(inMaster), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
            if (inMaster >= 0) ::close(inMaster);
            return failed(std::string("stdin pty: ") + std::strerror(errno));
        }
        termios ti;
        ::tcgetattr(inSlave, &ti);
        // Only the echo flags are cleared. Canonical mode stays, so the child reads its input line
        // by line, and typed text is not copied back to the master.
        ti.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        ::tcsetattr(inSlave, TCSANOW, &ti);
    }
    auto closeIn = [&] {
        for (int* fd : {&inMaster, &inSlave})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
    };

    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> args{program};
    args.insert(args.end(), req.args.begin(), req.args.end());
    std::vector<std::string> env;
    // PATH is copied from the test process unless req.env sets it; no other variable of the parent
    // reaches the child.
    if (!req.env.contains("PATH"))
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    for (const auto& [k, v] : req.env) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    // argv and envp point into args and env, which live until the function returns and so outlast
    // execve in the child.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        closeIn();
        return failed(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::setsid();
        // Without a terminal input, stdin is /dev/null, so a program that reads it sees end of
        // file at once.
        int in = inSlave >= 0 ? inSlave : ::open("/dev/null", O_RDONLY);
        // A setup failure in the child exits with 127, which the parent reports as an ordinary
        // exit status of 127.
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out.write, 1) < 0 || ::dup2(err.write, 2) < 0) ::_exit(127);
        if (!req.dir.empty() && ::chdir(req.dir.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out.write);
    ::close(err.write);
    // The parent's copies of the write ends are closed, so reads see end of file (or EIO on a
    // terminal) once the child's side is closed.
    out.write = err.write = -1;
    if (inSlave >= 0) {
        ::close(std::exchange(inSlave, -1));
        // What is typed waits in the terminal until the program reads it.
        for (std::size_t done = 0; done < req.input.size();) {
            // Writes the whole input in a loop, retrying on EINTR and stopping on any other error
            // or a zero-byte write.
            ssize_t n = ::write(inMaster, req.input.data() + done, req.input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }

    // A single deadline covers the whole read loop and is counted from after the input was
    // written.
    auto deadline = std::chrono::steady_clock::now() + req.timeout;
    std::vector<Channel*> open{&out, &err};
    while (!open.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            r.failure = "still running after the time limit";
            break;
        }
        std::vector<pollfd> fds;
        for (auto* c : open) fds.push_back({c->read, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        // Walks backwards, so erasing open[i] does not shift the entries still to be visited.
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            char buf[65536];
            // Reads once per ready descriptor in each poll round. A hang-up also sets revents, and
            // the read that follows, returning 0 or an error, removes the channel.
            ssize_t n = ::read(open[i]->read, buf, sizeof buf);
            if (n > 0) {
                open[i]->into->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {  // a terminal whose other end closed answers EIO
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    closeAll();
    closeIn();
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A run that hit the time limit reports status -1 even if the child exited on its own; a child
    // killed by a signal sets signal instead.
    if (WIFEXITED(st)) r.status = r.failure.empty() ? WEXITSTATUS(st) : -1;
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

}  // namespace testsupport

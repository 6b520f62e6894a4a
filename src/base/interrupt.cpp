#include "base/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace base {

namespace {

// The handler may only write to a pipe; a watcher thread does the rest.
int wakeRead = -1, wakeWrite = -1;
struct sigaction previous;
std::mutex scopeMu;  // one scope at a time

constexpr char kInterrupted = 'i', kStop = 's';

extern "C" void onInterrupt(int) {
    int saved = errno;
    char b = kInterrupted;
    [[maybe_unused]] auto n = ::write(wakeWrite, &b, 1);
    errno = saved;
}

}  // namespace

InterruptScope::InterruptScope(const Context& parent) : ctx_(parent.withCancel()) {
    scopeMu.lock();
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    wakeRead = p[0];
    wakeWrite = p[1];
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // The first interrupt resets the action: a second one ends the process.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    if (::sigaction(SIGINT, &sa, &previous) != 0) {
        ::close(wakeRead);
        ::close(wakeWrite);
        return;
    }
    installed_ = true;
    watcher_ = std::thread([ctx = ctx_, fd = wakeRead] {
        for (;;) {
            char b = 0;
            ssize_t n = ::read(fd, &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || b == kStop) return;
            ctx.cancel();
        }
    });
}

InterruptScope::~InterruptScope() {
    if (installed_) {
        // The old action comes back before the pipe goes, so the handler
        // never writes to a closed (or reused) descriptor.
        ::sigaction(SIGINT, &previous, nullptr);
        char b = kStop;
        while (::write(wakeWrite, &b, 1) < 0 && errno == EINTR) {
        }
        watcher_.join();
        ::close(wakeRead);
        ::close(wakeWrite);
        wakeRead = wakeWrite = -1;
    }
    scopeMu.unlock();
}

}  // namespace base

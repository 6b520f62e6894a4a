/*
 * A loopback TCP server whose acceptor thread polls the listening socket and starts one worker
 * thread per accepted connection, running the test's handler on that descriptor. The constructor
 * binds to port 0 so the kernel picks a free port, reads it back with getsockname, and only then
 * starts the acceptor. The destructor sets stop and joins the acceptor first, so no new connection
 * or worker appears. It then shuts down every connection so that blocked handlers return, joins
 * the workers, and only after that closes the descriptors.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

struct RawServer::Impl {
    Handler handler;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::mutex mu;
    std::vector<int> conns;
    std::vector<std::thread> workers;

    void accept() {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // The 20 ms poll timeout bounds how long the loop takes to notice stop; timeouts and
            // poll errors simply loop again.
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lk(mu);
            conns.push_back(fd);
            workers.emplace_back([this, fd] { handler(fd, stop); });
        }
    }
};

RawServer::RawServer(Handler h) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(h);
    // SOCK_CLOEXEC keeps the listener out of any child process the test starts.
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    impl_->port = ntohs(a.sin_port);
    impl_->acceptor = std::thread([this] { impl_->accept(); });
}

RawServer::~RawServer() {
    impl_->stop = true;
    impl_->acceptor.join();
    std::lock_guard lk(impl_->mu);
    // Shutting down before the joins wakes handlers blocked in recv or send; closing waits until
    // every worker has ended, so no handler uses a closed or reused descriptor.
    for (int fd : impl_->conns) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : impl_->workers) w.join();
    for (int fd : impl_->conns) ::close(fd);
    ::close(impl_->listener);
}

int RawServer::port() const { return impl_->port; }
std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

bool readHead(int fd) {
    std::string seen;
    char c;
    // Reads one byte at a time so nothing past the blank line is taken from the socket; "GET /
    // HTTP/1.1\r\nHost: x\r\n\r\n" returns true after its last '\n', leaving any body unread.
    while (!seen.ends_with("\r\n\r\n")) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        seen += c;
    }
    return true;
}

bool writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; a
        // partial send loops on the rest.
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void waitUntil(const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace testsupport

/*
 * Implements TCP over POSIX sockets. An address is split into host and port, looked up with
 * getaddrinfo into the AddrInfo guard, and each result is tried in order until a socket connects
 * or listens; the last failing step and its errno become the error. TCPConn and Listener own their
 * descriptors: their close() only shuts the socket down so a thread blocked on it wakes, and the
 * destructor releases the number.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/quote.h"

namespace base::net {

namespace {

Error opError(std::string_view op, std::string_view address, std::string_view step, int err) {
    // Gives "dial tcp host:80: connect: " followed by the errno text, keeping the code itself in
    // the SysError.
    return Error::make<SysError>(fmt::format("{} tcp {}: {}: {}", op, address, step, errnoText(err)), err);
}

std::string sockaddrText(const sockaddr_storage& sa) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (sa.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
    }
    return joinHostPort(host, std::to_string(port));
}

// Frees the lookup list on every return path of dial and listen.
struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) freeaddrinfo(list);
    }
};

// Looks the address up; the error reads "OP tcp ADDRESS: lookup HOST: reason".
Result<HostPort> resolve(std::string_view op, std::string_view address, bool passive, AddrInfo& out) {
    auto hp = splitHostPort(address);
    if (!hp) return failf("{} tcp {}: {}", op, address, hp.error().message());
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    // AI_NUMERICSERV keeps the port from being looked up as a service name; splitHostPort has
    // already allowed only digits.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
    // An empty host to listen on: every interface, IPv6 and IPv4 together.
    if (!host && passive) hints.ai_family = AF_INET6;
    if (int rc = getaddrinfo(host, hp->port.c_str(), &hints, &out.list); rc != 0) {
        if (!host && passive) {  // no IPv6 on this machine
            hints.ai_family = AF_INET;
            rc = getaddrinfo(host, hp->port.c_str(), &hints, &out.list);
        }
        if (rc != 0) return failf("{} tcp {}: lookup {}: {}", op, address, hp->host, gai_strerror(rc));
    }
    return *hp;
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
    // Split at the last colon: "[::1]:8080" gives host "::1" and port "8080", while "a:b:80" fails
    // because a colon remains in an unbracketed host.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return fail("missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return fail("too many colons in address");
    }
    // At most five digits keeps stoi from overflowing before 65535 caps the value; "0" passes,
    // while "", "80a" and "70000" fail.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5 ||
        std::stoi(std::string(port)) > 65535)
        return failf("invalid port {}", quote(port));
    return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    // Any colon marks the host as IPv6: "::1" and "80" give "[::1]:80".
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

TCPConn::~TCPConn() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> TCPConn::read(std::span<char> buf) {
    for (;;) {
        // 0 means the peer has ended its sending side.
        ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return fail(sysError("read tcp", remoteAddr(), errno));
    }
}

Status TCPConn::write(std::span<const char> data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write tcp", remoteAddr(), errno));
        }
        data = data.subspan(static_cast<std::size_t>(w));
    }
    return {};
}

// Shutting down rather than closing lets a read blocked on another thread return, while the
// descriptor stays valid until the destructor.
void TCPConn::close() { ::shutdown(fd_, SHUT_RDWR); }

void TCPConn::closeWrite() { ::shutdown(fd_, SHUT_WR); }

std::string TCPConn::remoteAddr() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "(unconnected)";
    return sockaddrText(sa);
}

Result<std::unique_ptr<TCPConn>> dialTCP(std::string_view address) {
    AddrInfo ai;
    if (auto r = resolve("dial", address, false, ai); !r) return fail(r.error());
    int lastErr = EADDRNOTAVAIL;
    // Addresses are tried in getaddrinfo's order, and lastErr ends as the errno of the last one
    // that failed.
    for (addrinfo* p = ai.list; p; p = p->ai_next) {
        int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        int rc;
        do rc = ::connect(fd, p->ai_addr, p->ai_addrlen);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            int one = 1;
            // Nagle's algorithm is turned off so small writes go out at once.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return std::make_unique<TCPConn>(fd);
        }
        lastErr = errno;
        ::close(fd);
    }
    return fail(opError("dial", address, "connect", lastErr));
}

Result<std::unique_ptr<Listener>> Listener::listen(std::string_view address) {
    AddrInfo ai;
    if (auto r = resolve("listen", address, true, ai); !r) return fail(r.error());
    int lastErr = EADDRNOTAVAIL;
    // step names the call that failed for the last address tried, giving "listen tcp :80: bind: "
    // and the reason.
    const char* step = "socket";
    for (addrinfo* p = ai.list; p; p = p->ai_next) {
        int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            step = "socket";
            continue;
        }
        int one = 1, zero = 0;
        // SO_REUSEADDR lets a restarted server bind a port whose old connections still linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (p->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (::bind(fd, p->ai_addr, p->ai_addrlen) != 0) {
            lastErr = errno;
            step = "bind";
            ::close(fd);
            continue;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            lastErr = errno;
            step = "listen";
            ::close(fd);
            continue;
        }
        return std::make_unique<Listener>(fd);
    }
    return fail(opError("listen", address, step, lastErr));
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Listener::addr() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    return sockaddrText(sa);
}

Result<std::unique_ptr<TCPConn>> Listener::accept() {
    for (;;) {
        // Checked before blocking, so an accept after close() fails at once without touching the
        // descriptor.
        if (closed_) return fail(Error(fmt::format("accept tcp {}: use of closed network connection", addr())));
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return std::make_unique<TCPConn>(fd);
        }
        int err = errno;
        // A connection that went away before it was taken is not the
        // listener's end.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        // An accept woken by close()'s shutdown fails with some errno; closed_ makes it report the
        // closed listener instead of that errno.
        if (closed_) return fail(Error(fmt::format("accept tcp {}: use of closed network connection", addr())));
        return fail(opError("accept", addr(), "accept", err));
    }
}

void Listener::close() {
    closed_ = true;
    // shutdown, not close: it wakes an accept blocked on another thread, and
    // the descriptor number cannot be reused while that thread holds it.
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace base::net

// TCP connections and listeners over plain sockets. Errors read like the
// system tools' ("listen tcp 127.0.0.1:80: bind: permission denied").
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace base::net {

// "host:port" split at the last colon, square brackets taken off the host.
struct HostPort {
    std::string host, port;
};
Result<HostPort> splitHostPort(std::string_view address);
// host and port joined, an IPv6 host between square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

class TCPConn : public Stream {
public:
    explicit TCPConn(int fd) : fd_(fd) {}  // takes fd
    ~TCPConn() override;
    TCPConn(const TCPConn&) = delete;
    TCPConn& operator=(const TCPConn&) = delete;

    Result<std::size_t> read(std::span<char> buf) override;
    Status write(std::span<const char> data) override;
    // Shuts the socket down both ways; the descriptor is released with the object.
    void close() override;
    // Ends only the sending direction: the peer reads the end of the stream.
    void closeWrite();
    // The peer's address, "127.0.0.1:53210".
    std::string remoteAddr() const;

private:
    int fd_;
};

// Connects to "host:port".
Result<std::unique_ptr<TCPConn>> dialTCP(std::string_view address);

class Listener {
public:
    // Listens on "host:port": an empty host means every interface, port 0 a
    // free port the system picks.
    static Result<std::unique_ptr<Listener>> listen(std::string_view address);
    explicit Listener(int fd) : fd_(fd) {}  // takes fd
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The address actually bound, "127.0.0.1:40321" or "[::1]:8080".
    std::string addr() const;
    Result<std::unique_ptr<TCPConn>> accept();
    // Makes a blocked accept (and every later one) fail. Any thread.
    void close();

private:
    int fd_;
    std::atomic<bool> closed_{false};
};

}  // namespace base::net

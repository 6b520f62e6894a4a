// A TCP server on 127.0.0.1 at a free port for tunnels to lead to: every
// connection is served on a thread of its own by the given function.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/net.h"

namespace testsupport {

using ServeConn = std::function<void(base::net::TCPConn&)>;

class TCPServer {
public:
    explicit TCPServer(ServeConn serve);
    // Closes the listener and every connection, and waits for their threads.
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    int port() const;
    int connections() const;  // accepted so far

    // Sends back what it reads until the client's end, then closes.
    static ServeConn echo();
    // Sends the bytes, then closes.
    static ServeConn send(std::string data);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport

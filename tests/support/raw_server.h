// A TCP server on 127.0.0.1 that hands each connection to a function of the
// test's, for answers an HTTP library would not give: one that never ends,
// one that never comes.
//
//   testsupport::RawServer silent([](int fd, const std::atomic<bool>& stop) {
//       testsupport::waitUntil(stop);  // accepts, then says nothing
//   });
//   std::string url = silent.url() + "/bucket/x";
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

class RawServer {
public:
    // Runs on a thread of its own per connection; stop turns true when the
    // server is being destroyed, and the connection is shut down then, so
    // that a blocked read or write returns.
    using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;

    explicit RawServer(Handler h);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const;
    std::string url() const;  // http://127.0.0.1:PORT

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Reads up to the blank line that ends a request's head; false at the end
// of the connection.
bool readHead(int fd);
// Writes all of s; false once the peer is gone.
bool writeAll(int fd, std::string_view s);
// Blocks until stop turns true.
void waitUntil(const std::atomic<bool>& stop);

}  // namespace testsupport

#include "support/tcp_server.h"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

struct TCPServer::Impl {
    ServeConn serve;
    std::unique_ptr<base::net::Listener> listener;
    std::thread acceptor;
    mutable std::mutex mu;
    std::vector<std::shared_ptr<base::net::TCPConn>> conns;
    std::vector<std::thread> threads;
};

TCPServer::TCPServer(ServeConn serve) : impl_(std::make_unique<Impl>()) {
    impl_->serve = std::move(serve);
    auto l = base::net::Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    impl_->listener = std::move(*l);
    // Holds a raw Impl pointer, so the destructor joins this thread before impl_ is freed. The
    // loop ends once accept fails, which closing the listener brings about.
    impl_->acceptor = std::thread([impl = impl_.get()] {
        for (;;) {
            auto c = impl->listener->accept();
            if (!c) return;
            std::shared_ptr<base::net::TCPConn> conn = std::move(*c);
            std::lock_guard lk(impl->mu);
            impl->conns.push_back(conn);
            impl->threads.emplace_back([impl, conn] {
                impl->serve(*conn);
                conn->close();
            });
        }
    });
}

TCPServer::~TCPServer() {
    // Closing the listener first stops the acceptor, so no thread is added after the list is
    // swapped out below.
    impl_->listener->close();
    impl_->acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(impl_->mu);
        for (auto& c : impl_->conns) c->close();
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
}

int TCPServer::port() const {
    auto addr = impl_->listener->addr();
    return std::stoi(addr.substr(addr.rfind(':') + 1));
}

int TCPServer::connections() const {
    std::lock_guard lk(impl_->mu);
    return static_cast<int>(impl_->conns.size());
}

ServeConn TCPServer::echo() {
    return [](base::net::TCPConn& c) {
        std::string buf(64 * 1024, '\0');
        for (;;) {
            auto n = c.read(buf);
            if (!n || *n == 0) return;
            if (!c.write(std::string_view(buf.data(), *n))) return;
        }
    };
}

ServeConn TCPServer::send(std::string data) {
    return [data = std::move(data)](base::net::TCPConn& c) { (void)c.write(data); };
}

}  // namespace testsupport

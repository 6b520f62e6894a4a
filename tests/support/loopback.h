// The HTTP server under the stand-ins: cpp-httplib on 127.0.0.1 at a free
// port, served from a thread of its own, with delays that end at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace testsupport {

class Loopback {
public:
    httplib::Server server;

    Loopback() {
        server.set_keep_alive_max_count(100000);
        server.set_keep_alive_timeout(30);
        server.set_tcp_nodelay(true);  // answers are written in pieces
    }
    ~Loopback() { stop(); }

    // Call after the routes are registered. Port 0 takes a free port; a
    // given port that cannot be bound returns false.
    bool start(int port = 0) {
        if (port == 0)
            port_ = server.bind_to_any_port("127.0.0.1");
        else
            port_ = server.bind_to_port("127.0.0.1", port) ? port : -1;
        if (port_ < 0) return false;
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // stop() does nothing to a server that is not running yet, which
        // would leave the thread in accept for good.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    void stop() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Sleeps for d unless the server stops first.
    void sleep(std::chrono::milliseconds d) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, d, [this] { return stopping_; });
    }

    static std::vector<std::pair<std::string, std::string>> headersOf(const httplib::Request& req) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
                out.emplace_back(k, v);
        return out;
    }

private:
    int port_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
};

}  // namespace testsupport

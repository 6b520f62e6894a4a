// The client's end of a server run in process: lines go down one pipe and
// the server's messages come back up another.
//
//   testmcp::Peer p(server);
//   p.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   EXPECT_EQ(p.next()["result"], Json::object());
#pragma once

#include <poll.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "mcp/server.h"

namespace testmcp {

using Json = base::Json;
using namespace std::chrono_literals;

class Peer {
public:
    explicit Peer(const mcp::Server& s, base::Context ctx = base::Context::background()) {
        EXPECT_EQ(::pipe(in_), 0);
        EXPECT_EQ(::pipe(out_), 0);
        std::FILE* out = ::fdopen(out_[1], "w");
        thread_ = std::thread([&s, ctx, out, this] {
            status_ = s.run(ctx, in_[0], out);
            std::fclose(out);
        });
    }
    ~Peer() {
        closeInput();
        if (thread_.joinable()) thread_.join();
        ::close(in_[0]);
        ::close(out_[0]);
    }

    // One message line (the line feed is added).
    void send(const std::string& line) { sendRaw(line + "\n"); }
    void send(const char* line) { send(std::string(line)); }
    void send(const Json& msg) { send(msg.dump()); }
    void sendRaw(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(in_[1], bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    void closeInput() {
        if (in_[1] >= 0) ::close(in_[1]);
        in_[1] = -1;
    }

    // The next message, or nothing when none comes within the time.
    std::optional<Json> within(std::chrono::milliseconds t) {
        auto deadline = std::chrono::steady_clock::now() + t;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                auto j = Json::parse(line, nullptr, false);
                EXPECT_FALSE(j.is_discarded()) << "not JSON on the output: " << line;
                return j;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(out_[0], chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next message; a test failure when none comes.
    Json next() {
        auto m = within(5s);
        EXPECT_TRUE(m.has_value()) << "no message from the server";
        return m ? *m : Json();
    }
    // The run's end; closing the input first unless told not to.
    base::Status wait(bool close = true) {
        if (close) closeInput();
        if (thread_.joinable()) thread_.join();
        return status_;
    }

private:
    int in_[2] = {-1, -1}, out_[2] = {-1, -1};
    std::thread thread_;
    base::Status status_;
    std::string buf_;
};

inline Json request(const Json& id, const std::string& method, Json params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

inline Json modernMeta(Json capabilities = Json::object()) {
    return Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                {"io.modelcontextprotocol/clientCapabilities", std::move(capabilities)}};
}

}  // namespace testmcp

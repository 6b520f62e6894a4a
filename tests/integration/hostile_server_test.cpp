// Platform and object store answers written to hang, exhaust or fool
// ruvictl: each ends in a clear error, soon, and in little memory.
#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/raw_server.h"
#include "support/ruvictl_test.h"

using namespace std::chrono_literals;

namespace {

class HostileServer : public testsupport::RuvictlTest {
protected:
    void SetUp() override { signIn(); }
};

}  // namespace

TEST_F(HostileServer, AnAnswerThatNeverEndsIsCutOff) {
    std::atomic<std::int64_t> sent{0};
    testsupport::RawServer endless([&](int fd, const std::atomic<bool>& stop) {
        if (!testsupport::readHead(fd)) return;
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            "9\r\n{\"labs\":[\r\n";
        std::string item = R"({"slug":"endless-lab"},)";
        std::string items;
        while (items.size() < 60000) items += item;
        std::string chunk = fmt::format("{:x}\r\n{}\r\n", items.size(), items);
        if (!testsupport::writeAll(fd, head)) return;
        while (!stop && testsupport::writeAll(fd, chunk)) sent += static_cast<std::int64_t>(items.size());
    });
    auto began = std::chrono::steady_clock::now();
    auto r = ruvictl({"lab", "ls"}, {{"RUVI_API", endless.url()}});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "client: decoding GET /v1/labs?limit=500: the answer is larger than 8 MiB\n");
    // What the server could push into socket buffers past the cap is small.
    EXPECT_LT(sent.load(), 32 << 20);
}

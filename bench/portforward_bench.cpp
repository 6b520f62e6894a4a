// Port-forward throughput: N bytes (1 GiB by default) sent through
// `ruvictl port-forward` and the tunnel stand-in to a loopback sink, against
// the same bytes sent to the sink straight over loopback TCP. Prints MB/s
// of both, their ratio, and ruvictl's peak memory and CPU.
//
//   portforward_bench [--mib N] [--runs N] [--ruvictl PROGRAM]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/net.h"
#include "base/process.h"
#include "support/platform_standin.h"
#include "support/tcp_server.h"
#include "support/tunnel_standin.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts what arrives; a sender waits for all of its bytes.
struct Sink {
    // The mutex guards bytes, and the condition variable wakes waitFor whenever a reader adds to
    // the count.
    std::mutex mu;
    std::condition_variable cv;
    // The running total of bytes received on every connection since the last reset, so the direct
    // and the forwarded path both add to this one count.
    std::int64_t bytes = 0;

    // Returns a handler that the server runs for each connection. It reads in 256 KiB chunks and
    // adds each chunk's length to bytes under the lock, waking any waiter, until the read fails or
    // reaches end of stream.
    testsupport::ServeConn serve() {
        return [this](base::net::TCPConn& c) {
            std::vector<char> buf(256 * 1024);
            for (;;) {
                auto n = c.read(buf);
                // A failed read or a zero-length read ends this connection's handler.
                if (!n || *n == 0) return;
                std::lock_guard lk(mu);
                bytes += static_cast<std::int64_t>(*n);
                cv.notify_all();
            }
        };
    }
    // send calls this before each run, so waitFor compares only that run's bytes against its
    // target.
    void reset() {
        std::lock_guard lk(mu);
        bytes = 0;
    }
    // Returns true once bytes reaches at least n, or false when five minutes pass first.
    bool waitFor(std::int64_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::minutes(5), [&] { return bytes >= n; });
    }
};

// Seconds to send total bytes to the address until the sink has them all.
double send(const std::string& addr, std::int64_t total, Sink& sink) {
    // The count is cleared before dialing, so this run's target starts from zero.
    sink.reset();
    auto conn = base::net::dialTCP(addr);
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().message().c_str());
        std::exit(1);
    }
    // The block is filled once per call. With multiplier 131, which is odd, the values modulo 256
    // repeat every 256 bytes.
    std::string block(256 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131 + 7);
    // The clock starts after the dial and the block fill, so connection setup is not part of the
    // timed transfer.
    auto start = Clock::now();
    // With the default 1 GiB this makes 4096 writes of 256 KiB. The last write is shorter when the
    // total is not a multiple of the block size.
    for (std::int64_t sent = 0; sent < total;) {
        auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), total - sent));
        if (auto w = (*conn)->write(std::string_view(block.data(), n)); !w) {
            std::fprintf(stderr, "%s\n", w.error().message().c_str());
            std::exit(1);
        }
        sent += static_cast<std::int64_t>(n);
    }
    // Timing stops when the sink has counted every byte, not when the writes return, since written
    // data can still be buffered on the way.
    if (!sink.waitFor(total)) {
        std::fprintf(stderr, "the sink did not get every byte\n");
        std::exit(1);
    }
    // The elapsed time is taken before the close, so closing the connection is not counted.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    (*conn)->close();
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t mib = 1024;
    int runs = 3;
    std::string forwarder = RUVICTL_BINARY;
    // Flags are read in pairs. An unrecognised flag skips its value, and a last flag with no value
    // is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--ruvictl") == 0)
            forwarder = argv[i + 1];
    }
    // For example, the default of 1024 MiB shifted left by 20 gives 1073741824 bytes.
    std::int64_t total = mib << 20;

    Sink sink;
    // This loopback server is the one sink that both the direct and the forwarded path end at.
    testsupport::TCPServer machine(sink.serve());
    testsupport::PlatformStandIn api;
    testsupport::TunnelStandIn tunnels;
    // Maps machine "web", port 80, to the sink's port, matching the "-m web" and remote port 80
    // given to the forwarder below.
    tunnels.route("web", 80, machine.port());
    api.on("POST", "/v1/sessions/*/tunnels", tunnels.requests());

    // A whole session id and -m: the session is not looked up.
    base::ProcessRequest req{
        {forwarder, "port-forward", "b3c4d5e6-0000-4000-8000-000000000001", "-m", "web", "-L", "127.0.0.1:0:80"}};
    req.env =
        std::vector<std::string>{"RUVI_API=" + api.url(), "RUVI_TOKEN=bench", "RUVI_NO_UPDATE=1", "HOME=/nonexistent"};
    req.out = base::Stdio::Pipe;
    auto proc = base::startProcess(req);
    if (!proc) {
        std::fprintf(stderr, "%s\n", proc.error().message().c_str());
        return 1;
    }
    std::string line;
    // Reads standard output one byte at a time, up to the first newline or end of stream. It
    // blocks until the forwarder announces itself and consumes nothing past that line.
    for (char ch; line.find('\n') == std::string::npos && ::read(proc->stdoutFd(), &ch, 1) == 1;) line += ch;
    auto at = line.find("Forwarding ");
    if (at == std::string::npos) {
        std::fprintf(stderr, "the forwarder announced no address: %s\n", line.c_str());
        return 1;
    }
    std::string forwarded = line.substr(at + 11, line.find(' ', at + 11) - at - 11);
    std::string direct = fmt::format("127.0.0.1:{}", machine.port());

    std::vector<double> directRates, tunnelRates;
    // Each run sends directly, then through the forward, using the same sink. Rates are in decimal
    // megabytes (1e6 bytes) per second.
    for (int r = 0; r < runs; r++) {
        directRates.push_back(static_cast<double>(total) / 1e6 / send(direct, total, sink));
        tunnelRates.push_back(static_cast<double>(total) / 1e6 / send(forwarded, total, sink));
    }
    // After SIGTERM, wait4 reaps the forwarder and fills ru with that process's own resource use.
    proc->kill(SIGTERM);
    int status = 0;
    rusage ru{};
    wait4(proc->pid(), &status, 0, &ru);

    // Sorts a copy and takes the middle element. With an even count it takes the upper middle, for
    // example index 2 of 4.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    fmt::print("bytes per run               {} MiB, {} runs\n", mib, runs);
    fmt::print("direct loopback TCP         median {:8.1f} MB/s   best {:8.1f} MB/s\n", median(directRates),
               best(directRates));
    fmt::print("through the forward+tunnel  median {:8.1f} MB/s   best {:8.1f} MB/s\n", median(tunnelRates),
               best(tunnelRates));
    fmt::print("tunnel / direct             median {:8.2f}        best {:8.2f}\n",
               median(tunnelRates) / median(directRates), best(tunnelRates) / best(directRates));
    // The forwarder's CPU time is its user time plus its system time, in seconds.
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    fmt::print("forwarder peak memory       {:.1f} MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    // Only the tunnel sends pass through the forwarder, so CPU is divided by the MiB forwarded
    // (mib × runs) and scaled to 1024. For example, 6 s over three runs of 1024 MiB gives 2 s per
    // GiB.
    fmt::print("forwarder CPU per GiB       {:.2f} s (user {:.2f} s)\n", cpu * 1024.0 / static_cast<double>(mib * runs),
               (static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6) * 1024.0 /
                   static_cast<double>(mib * runs));
    return 0;
}

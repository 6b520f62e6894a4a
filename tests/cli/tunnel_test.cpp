// Tunnels through the platform and tunnel stand-ins: the request, the
// opening, refusals, the bridge, the forwarding listener, and real OpenSSH
// logins and copies through a tunnel to a real sshd.
#include "cli/tunnel.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/net.h"
#include "base/process.h"
#include "cli/ssh.h"
#include "support/platform_standin.h"
#include "support/scoped_env.h"
#include "support/sshd.h"
#include "support/tcp_server.h"
#include "support/tempdir.h"
#include "support/tunnel_standin.h"

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::TCPServer;
using testsupport::TunnelStandIn;

namespace {

// Shorthand for the root context the tests pass to tunnel calls.
base::Context background() { return base::Context::background(); }

// A pipe whose write end is a FILE (fully buffered, as stdio makes pipes),
// read line by line with a time limit.
class PipeLines {
public:
    // The write end becomes a FILE, which on a pipe is fully buffered, so a reader sees text only
    // once the writer flushes.
    PipeLines() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_ = fds[0];
        file_ = fdopen(fds[1], "w");
    }
    // Closing the FILE also closes the pipe's write end.
    ~PipeLines() {
        std::fclose(file_);
        close(read_);
    }
    std::FILE* file() const { return file_; }
    // The next line without its line feed; empty after the time limit.
    std::string line(std::chrono::milliseconds limit = 10s) {
        // One deadline for the whole call, so several partial reads together still stay within the
        // limit.
        auto until = base::Clock::now() + limit;
        for (;;) {
            // Lines already buffered are returned without polling, and anything after the first
            // line feed stays for the next call.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now());
            pollfd p{read_, POLLIN, 0};
            // On timeout or poll failure an empty string is returned, and a partial line stays
            // buffered.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char b[4096];
            ssize_t n = ::read(read_, b, sizeof b);
            // The writer's end or a read error also gives an empty string.
            if (n <= 0) return "";
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }

private:
    // The pipe's read end, polled and read by line().
    int read_ = -1;
    std::FILE* file_ = nullptr;
    // Bytes read but not yet returned as a line.
    std::string buf_;
};

// Reads until the end of the stream.
std::string readAll(base::Stream& s) {
    std::string out;
    char buf[8192];
    for (;;) {
        auto n = s.read(buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// Writes, then reads back as many bytes.
std::string roundTrip(base::Stream& s, const std::string& data) {
    EXPECT_TRUE(s.write(data));
    std::string out;
    char buf[8192];
    while (out.size() < data.size()) {
        auto n = s.read(buf);
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// Exactly n bytes from a descriptor.
std::string readN(int fd, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t got = 0; got < n;) {
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) return out.substr(0, got);
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// The two ends of a loopback TCP connection.
std::pair<std::unique_ptr<base::net::TCPConn>, std::unique_ptr<base::net::TCPConn>> tcpPair() {
    auto l = base::net::Listener::listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    auto a = base::net::dialTCP((*l)->addr());
    auto b = (*l)->accept();
    EXPECT_TRUE(a && b);
    return {std::move(*a), std::move(*b)};
}

// A bare port is the remote port, with the same local port on 127.0.0.1. Two parts are
// local:remote, and three add the host, kept as written, including brackets or an empty host. A
// local port of 0 is allowed.
TEST(ParseForward, TheFormsOfL) {
    struct Case {
        std::string arg, listen;
        std::int64_t remote;
    };
    for (const auto& tc : std::vector<Case>{
             {"80", "127.0.0.1:80", 80},
             {"8080:80", "127.0.0.1:8080", 80},
             {"0.0.0.0:8080:80", "0.0.0.0:8080", 80},
             {"[::1]:8080:80", "[::1]:8080", 80},
             {":8080:80", ":8080", 80},
             {"0:80", "127.0.0.1:0", 80},
             {"localhost:2222:22", "localhost:2222", 22},
             {"65535:65535", "127.0.0.1:65535", 65535},
         }) {
        auto f = cli::parseForward(tc.arg);
        ASSERT_TRUE(f) << tc.arg << ": " << f.error().message();
        EXPECT_EQ(f->listen, tc.listen) << tc.arg;
        EXPECT_EQ(f->remotePort, tc.remote) << tc.arg;
    }
    // Remote ports must be 1 to 65535 and local ports 0 to 65535. "0" alone fails the remote rule,
    // while ":80" and "host::80" fail on their empty local part.
    for (const auto& [arg, message] : std::vector<std::pair<std::string, std::string>>{
             {"70000", "-L \"70000\": the remote port must be 1 to 65535"},
             {"0", "-L \"0\": the remote port must be 1 to 65535"},
             {"8080:", "-L \"8080:\": the remote port must be 1 to 65535"},
             {"8080:http", "-L \"8080:http\": the remote port must be 1 to 65535"},
             {"8080:-80", "-L \"8080:-80\": the remote port must be 1 to 65535"},
             {"99999:80", "-L \"99999:80\": the local port must be 0 to 65535"},
             {"x:80", "-L \"x:80\": the local port must be 0 to 65535"},
             {"host::80", "-L \"host::80\": the local port must be 0 to 65535"},
             {":80", "-L \":80\": the local port must be 0 to 65535"},
         }) {
        auto f = cli::parseForward(arg);
        ASSERT_FALSE(f) << arg;
        EXPECT_EQ(f.error().message(), message);
    }
}

// Closes with codes 4403 and 4404 give back just their reason, even when wrapped in another error.
// 1011 without a reason is named by its status, while 1000, 1001, other errors and no error are
// not refusals.
TEST(TunnelRefusal, OnlyAnUnusualCloseIsARefusal) {
    auto closed = [](int code, std::string reason) {
        return base::Error::make<base::ws::CloseError>(code, std::move(reason));
    };
    struct Case {
        std::optional<base::Error> err;
        std::optional<std::string> refusal;
    };
    for (const auto& tc : std::vector<Case>{
             {std::nullopt, std::nullopt},
             {closed(4403, "not your session"), "not your session"},
             {base::errorf("GET ws://x/t: {}", closed(4404, "no such machine")), "no such machine"},
             {closed(1011, ""), "the tunnel was closed with status 1011"},
             {closed(1000, "bye"), std::nullopt},
             {closed(1001, "going away"), std::nullopt},
             {base::Error("GET ws://x/t: reading: connection reset by peer"), std::nullopt},
         }) {
        auto r = cli::tunnelRefusal(tc.err);
        // The input is named on failure, or "none" when there is no error.
        EXPECT_EQ(r.has_value(), tc.refusal.has_value()) << (tc.err ? tc.err->message() : "none");
        if (r && tc.refusal) {
            EXPECT_EQ(r->message(), *tc.refusal);
        }
    }
}

// Routes web:80 to an echo server, and answers tunnel requests for any session with the tunnel
// server's own answers.
class Tunnels : public ::testing::Test {
protected:
    testsupport::PlatformStandIn api;
    TunnelStandIn tunnels;
    TCPServer echo{TCPServer::echo()};
    // Declared after api, whose URL it needs at construction.
    client::Client c = client::New(api.url(), "tok");

    void SetUp() override {
        tunnels.route("web", 80, echo.port());
        api.on("POST", "/v1/sessions/*/tunnels", tunnels.requests());
    }
};

// The platform is asked once with a machine and port under the bearer token. The tunnel connection
// then carries no token in any header and is closed by the client with 1000.
TEST_F(Tunnels, OpenTunnelAsksThePlatformThenOpensTheURLWithoutTheToken) {
    auto t = cli::openTunnel(background(), c, "s1", "web", 80);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(roundTrip(**t, "GET / HTTP/1.0\r\n\r\n"), "GET / HTTP/1.0\r\n\r\n");
    (*t)->close();

    auto reqs = api.requests("POST", "/v1/sessions/s1/tunnels");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"machine":"web","port":80})");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    // Waits for the first tunnel to end before reading its record.
    ASSERT_TRUE(tunnels.waitEnded(1));
    auto seen = tunnels.tunnels().at(0);
    EXPECT_EQ(seen.machine, "web");
    for (const auto& [k, v] : seen.headers) {
        EXPECT_NE(k, "Authorization");
        EXPECT_EQ(v.find("Bearer"), std::string::npos) << k << ": " << v;
    }
    EXPECT_EQ(seen.clientClose, 1000);
}

// db:5432 is not routed, so the refusal comes from the tunnel request's answer.
TEST_F(Tunnels, OpenTunnelFailures) {
    // The platform's refusal comes back unchanged.
    auto none = cli::openTunnel(background(), c, "s1", "db", 5432);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no machine db with port 5432");

    // A URL where nothing listens.
    int closed = testsupport::unusedPort();
    api.on("POST", "/v1/sessions/s2/tunnels",
           Answer::json({{"url", fmt::format("ws://127.0.0.1:{}/tunnels/t?sig=secret", closed)}}));
    auto refused = cli::openTunnel(background(), c, "s2", "web", 80);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("opening the tunnel: GET ws://127.0.0.1:{}/tunnels/t: connect: connection refused", closed));
}

// Three ways a bridge ends: the machine closes, the tunnel is refused, or the local side closes.
TEST_F(Tunnels, BridgeEndsWithTheTunnelAndReportsARefusal) {
    // This server sends its text and closes.
    TCPServer hello(TCPServer::send("hello, and goodbye"));
    tunnels.route("hello", 80, hello.port());
    {
        auto [user, local] = tcpPair();
        auto t = cli::openTunnel(background(), c, "s1", "hello", 80);
        ASSERT_TRUE(t) << t.error().message();
        std::optional<base::Error> refusal;
        // The bridge runs on its own thread while the test reads the user's end, and local is
        // captured as a plain pointer.
        std::thread b([&, local = local.get()] { refusal = cli::bridge(*local, **t); });
        // The machine's end (a close with 1000) ends the local connection too.
        EXPECT_EQ(readAll(*user), "hello, and goodbye");
        b.join();
        EXPECT_FALSE(refusal) << refusal->message();
    }
    {
        // The next tunnel is closed with 4403, so the user reads nothing and the bridge returns
        // the reason.
        tunnels.refuse(4403, "not your session");
        auto [user, local] = tcpPair();
        auto t = cli::openTunnel(background(), c, "s1", "web", 80);
        ASSERT_TRUE(t) << t.error().message();
        std::optional<base::Error> refusal;
        std::thread b([&, local = local.get()] { refusal = cli::bridge(*local, **t); });
        EXPECT_EQ(readAll(*user), "");
        b.join();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->message(), "not your session");
    }
    {
        // The local side's end closes the tunnel with 1000.
        auto [user, local] = tcpPair();
        auto t = cli::openTunnel(background(), c, "s1", "web", 80);
        ASSERT_TRUE(t);
        std::thread b([&, local = local.get()] { EXPECT_FALSE(cli::bridge(*local, **t)); });
        EXPECT_EQ(roundTrip(*user, "ping"), "ping");
        user->closeWrite();
        EXPECT_EQ(readAll(*user), "");
        b.join();
        // This test's third tunnel, at index 2.
        ASSERT_TRUE(tunnels.waitEnded(3));
        EXPECT_EQ(tunnels.tunnels().at(2).clientClose, 1000);
    }
}

// The forwarding server runs on a thread until ctx is cancelled, and served holds its final
// status.
TEST_F(Tunnels, ServeForwardServesEveryConnectionWhateverBecomesOfOne) {
    auto ctx = background().withCancel();
    PipeLines out, err;
    std::optional<base::Status> served;
    std::thread server([&] {
        // The listen address, a function that formats the announcement from the bound address,
        // both streams, and then client, session, port and machine.
        served = cli::serveForward(
            ctx, "127.0.0.1:0", [](std::string_view bound) { return fmt::format("Forwarding {} -> web:80\n", bound); },
            out.file(), err.file(), c, "s1", 80, "web");
    });
    // Announced through a pipe, so flushed at once, with the port bound.
    std::string announced = out.line();
    ASSERT_TRUE(announced.starts_with("Forwarding 127.0.0.1:")) << announced;
    std::string addr = announced.substr(11, announced.find(' ', 11) - 11);
    EXPECT_NE(addr, "127.0.0.1:0");

    // Two connections at once, each with a tunnel of its own.
    auto one = base::net::dialTCP(addr), two = base::net::dialTCP(addr);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(roundTrip(**one, "first"), "first");
    EXPECT_EQ(roundTrip(**two, "second"), "second");
    // 1 MiB through the first connection while the second stays open.
    EXPECT_EQ(roundTrip(**one, std::string(1 << 20, 'x')), std::string(1 << 20, 'x'));

    // A refused tunnel ends only its own connection, with the reason on err.
    tunnels.refuse(4403, "not your session");
    auto refused = base::net::dialTCP(addr);
    ASSERT_TRUE(refused);
    EXPECT_EQ(readAll(**refused), "");
    EXPECT_EQ(err.line(), "not your session");

    // So does a failed tunnel request.
    api.on("POST", "/v1/sessions/s1/tunnels", Answer::json({{"error", "session s1 is not ready"}}, 409));
    auto failed = base::net::dialTCP(addr);
    ASSERT_TRUE(failed);
    EXPECT_EQ(readAll(**failed), "");
    EXPECT_EQ(err.line(), "session s1 is not ready");
    api.on("POST", "/v1/sessions/*/tunnels", tunnels.requests());

    // The first two are still open, and the listener still serves.
    EXPECT_EQ(roundTrip(**two, "still here"), "still here");
    auto later = base::net::dialTCP(addr);
    ASSERT_TRUE(later);
    EXPECT_EQ(roundTrip(**later, "later"), "later");
    // Five requests: one, two, the refused one, the failed one and later.
    EXPECT_EQ(api.requests("POST", "/v1/sessions/s1/tunnels").size(), 5u);

    // A plain end says nothing.
    (*later)->closeWrite();
    EXPECT_EQ(readAll(**later), "");
    (*one)->close();
    (*two)->close();
    // Four tunnels reached the tunnel server, since the failed request opened none.
    ASSERT_TRUE(tunnels.waitEnded(4));

    // Cancelling stops the listener, so serveForward returns the accept error, and plain ends
    // wrote nothing to err.
    ctx.cancel();
    server.join();
    ASSERT_TRUE(served && !*served);
    EXPECT_EQ(served->error().message(), "accept tcp " + addr + ": use of closed network connection");
    EXPECT_EQ(err.line(100ms), "");
}

// A bind failure is returned at once, before anything is announced.
TEST_F(Tunnels, ServeForwardFailsWhenTheAddressCannotBeBound) {
    auto taken = base::net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(taken);
    PipeLines out, err;
    auto st = cli::serveForward(
        background(), (*taken)->addr(), [](std::string_view) { return std::string("never"); }, out.file(), err.file(),
        c, "s1", 80, "web");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "listen tcp " + (*taken)->addr() + ": bind: address already in use");
    EXPECT_EQ(out.line(100ms), "");
}

// Real OpenSSH: the client with ruvictl's arguments, its ProxyCommand
// bridging a tunnel, and a real sshd behind the tunnel stand-in.
class RealSSH : public Tunnels {
protected:
    // Created in SetUp only when an sshd can run here.
    std::unique_ptr<testsupport::SSHServer> sshd;
    testsupport::TempDir home;
    testsupport::ScopedEnv env;
    // Collects what playerKey reports as it makes or finds a key.
    base::CollectedReport report;

    // The body is skipped when no sshd is available. box:22 is routed to the sshd, and
    // XDG_CONFIG_HOME moves into the temporary home for this process.
    void SetUp() override {
        Tunnels::SetUp();
        if (auto why = testsupport::SSHServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
        sshd = std::make_unique<testsupport::SSHServer>();
        sshd->placement(api);
        tunnels.route("box", 22, sshd->port());
        env.set("XDG_CONFIG_HOME", home.join("config"));
    }

    // Runs ssh (or scp) with the platform stand-in in its environment, for
    // the ProxyCommand.
    base::ProcessOutput run(std::vector<std::string> argv, const std::string& input = "") {
        // The child gets only PATH, HOME and the platform's URL and token, which the tunnel helper
        // reads from its environment. Standard input is a pipe only when there is input, and the
        // run is limited to 60 seconds.
        base::ProcessRequest req{std::move(argv)};
        req.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home.path(),
                                           "RUVI_API=" + api.url(), "RUVI_TOKEN=tok"};
        req.in = input.empty() ? base::Stdio::Null : base::Stdio::Pipe;
        req.out = base::Stdio::Pipe;
        req.err = base::Stdio::Pipe;
        auto r = base::runProcess(background().withTimeout(60s), req, input);
        EXPECT_TRUE(r) << r.error().message();
        // On failure an empty output is returned, whose status fails the caller's checks.
        return r ? *r : base::ProcessOutput{};
    }

    // ssh with ruvictl's arguments for the key's identity.
    std::vector<std::string> ssh(const std::string& identity, std::vector<std::string> extra) {
        // BatchMode makes ssh fail instead of prompting. TUNNEL_HELPER is the program sshArgs puts
        // in the ProxyCommand.
        extra.insert(extra.begin(), {"-o", "BatchMode=yes"});
        auto args = cli::sshArgs(TUNNEL_HELPER, "a899c26e-0000-4000-8000-000000000001", "box", identity, extra);
        EXPECT_TRUE(args) << args.error().message();
        std::vector<std::string> argv = {"ssh"};
        argv.insert(argv.end(), args->begin(), args->end());
        return argv;
    }
};

// An empty path makes playerKey use ruvictl's own key, whose public half is then placed on box.
TEST_F(RealSSH, LoginThroughTheTunnelWithRuvictlsOwnKey) {
    auto key = cli::playerKey("", report);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE(cli::placeKey(background(), c, "a899c26e-0000-4000-8000-000000000001", "box", key->publicKey));

    // The remote shell expands $(whoami), giving the login user.
    auto first = run(ssh(key->identity, {"echo", "hello from", "$(whoami)"}));
    ASSERT_EQ(first.status.code, 0) << first.err << "\n" << sshd->log();
    EXPECT_EQ(first.out, "hello from student\n");
    // The host key is pinned under the session's alias, in ruvictl's file
    // (hashed, where the system's ssh configuration says so).
    base::ProcessRequest find{{"ssh-keygen", "-F", "ruvi-a899c26e-box", "-f", cli::sshDir() + "/known_hosts"}};
    find.out = base::Stdio::Pipe;
    auto found = base::runProcess(background(), find);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status.code, 0);
    EXPECT_NE(found->out.find(" ssh-ed25519 "), std::string::npos) << found->out;

    // Standard input passes through the tunnel to the remote command.
    auto input = run(ssh(key->identity, {"tr", "a-z", "A-Z"}), "through stdin\n");
    EXPECT_EQ(input.status.code, 0) << input.err;
    EXPECT_EQ(input.out, "THROUGH STDIN\n");
    // The remote command's exit status comes back as ssh's own.
    auto failing = run(ssh(key->identity, {"exit", "3"}));
    EXPECT_EQ(failing.status.code, 3);
    // Each ssh run opens its own tunnel.
    EXPECT_GE(tunnels.tunnels().size(), 3u);
}

// OpenSSH expands % sequences in options such as IdentityFile, so a path with a literal % must
// still reach it unchanged.
TEST_F(RealSSH, AnIdentityPathHoldingPercentStillLogsIn) {
    std::string dir = home.join("keys 100%");
    // Given the .pub path, playerKey gives the private key's path as the identity.
    auto line = cli::makeKey(dir + "/id");
    ASSERT_TRUE(line);
    auto key = cli::playerKey(dir + "/id.pub", report);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->identity, dir + "/id");
    sshd->authorize(key->publicKey);
    auto r = run(ssh(key->identity, {"-o", "IdentitiesOnly=yes", "true"}));
    EXPECT_EQ(r.status.code, 0) << r.err;
}

// The helper prints the refusal on its standard error, which ssh passes on, and ssh then exits
// 255.
TEST_F(RealSSH, ARefusedTunnelReachesSSHAsTheReason) {
    auto key = cli::playerKey("", report);
    ASSERT_TRUE(key);
    sshd->authorize(key->publicKey);
    tunnels.refuse(4403, "not your session");
    auto r = run(ssh(key->identity, {"true"}));
    EXPECT_EQ(r.status.code, 255);
    EXPECT_NE(r.err.find("not your session\n"), std::string::npos) << r.err;
}

// A long-lived ssh and two 10 MiB scp copies share one forwarding listener, each connection with
// its own tunnel.
TEST_F(RealSSH, ScpThroughAForwardWhileAnotherConnectionIsOpen) {
    auto key = cli::playerKey("", report);
    ASSERT_TRUE(key);
    sshd->authorize(key->publicKey);
    auto ctx = background().withCancel();
    PipeLines out, err;
    // Its status is not checked here, since cancelling ends it with an error.
    std::thread server([&] {
        (void)cli::serveForward(
            ctx, "127.0.0.1:0", [](std::string_view bound) { return std::string(bound) + "\n"; }, out.file(),
            err.file(), c, "a899c26e-0000-4000-8000-000000000001", 22, "box");
    });
    // The announcement is the bound address alone, and the port is what follows its last colon.
    std::string addr = out.line();
    ASSERT_FALSE(addr.empty());
    std::string port = addr.substr(addr.rfind(':') + 1);
    // A known_hosts file of the test's own, with accept-new so the first host key is taken without
    // a prompt.
    std::vector<std::string> common = {"-i", key->identity,
                                       "-o", "BatchMode=yes",
                                       "-o", "UserKnownHostsFile=" + home.join("known_hosts"),
                                       "-o", "StrictHostKeyChecking=accept-new"};

    // The first connection waits on its input while the copies run.
    base::ProcessRequest waitingReq{{"ssh", "-p", port}};
    waitingReq.argv.insert(waitingReq.argv.end(), common.begin(), common.end());
    waitingReq.argv.insert(waitingReq.argv.end(), {"student@127.0.0.1", "cat"});
    waitingReq.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home.path()};
    waitingReq.in = base::Stdio::Pipe;
    waitingReq.out = base::Stdio::Pipe;
    waitingReq.err = base::Stdio::Null;
    auto waiting = base::startProcess(waitingReq);
    ASSERT_TRUE(waiting);
    // The echoed line shows the connection is logged in before the copies start.
    ASSERT_EQ(write(waiting->stdinFd(), "first\n", 6), 6);
    ASSERT_EQ(readN(waiting->stdoutFd(), 6), "first\n");  // logged in and answering

    // Pseudo-random bytes from a fixed seed, so every run copies the same data.
    std::string data(10 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& ch : data) ch = static_cast<char>(rng());
    ASSERT_TRUE(base::writeFile(home.join("up.bin"), data, 0644));
    // The pid keeps parallel runs apart, and the file is removed with a local unlink, as this sshd
    // shares the host's filesystem.
    std::string remote = fmt::format("/tmp/ruvictl-scp-{}.bin", getpid());
    auto scp = [&](std::string from, std::string to) {
        std::vector<std::string> argv = {"scp", "-q", "-P", port};
        argv.insert(argv.end(), common.begin(), common.end());
        argv.insert(argv.end(), {from, to});
        return run(argv);
    };
    auto up = scp(home.join("up.bin"), "student@127.0.0.1:" + remote);
    ASSERT_EQ(up.status.code, 0) << up.err;
    auto down = scp("student@127.0.0.1:" + remote, home.join("down.bin"));
    ASSERT_EQ(down.status.code, 0) << down.err;
    unlink(remote.c_str());
    auto back = base::readFile(home.join("down.bin"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data) << "10 MiB came back changed";

    // The first connection is still there.
    ASSERT_EQ(write(waiting->stdinFd(), "again\n", 6), 6);
    EXPECT_EQ(readN(waiting->stdoutFd(), 6), "again\n");
    // Closing its input ends cat, so ssh exits 0.
    waiting->closeStdin();
    auto st = waiting->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    // No connection's end or failure wrote to err.
    EXPECT_EQ(err.line(100ms), "");

    // Stops the listener so the thread can be joined.
    ctx.cancel();
    server.join();
}

}  // namespace

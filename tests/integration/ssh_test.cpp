// The machine-access commands run as a user runs them: ssh, ssh-key,
// ssh-proxy and port-forward against the platform stand-in, the tunnel
// stand-in, and (for logins) a real sshd behind it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/net.h"
#include "base/process.h"
#include "integration/sessions.h"
#include "support/sshd.h"
#include "support/tcp_server.h"
#include "support/tunnel_standin.h"

using namespace std::chrono_literals;
using testsessions::kID;
using testsessions::kOther;
using testsupport::Answer;
using Json = base::Json;

namespace {

// A machine entry for a session detail, always in state running; exposures default to an empty
// array, and only the ssh-key test passes one (a tcp port 22 with a mapped address).
Json machine(const std::string& name, Json exposures = Json::array()) {
    return {{"name", name}, {"state", "running"}, {"exposures", std::move(exposures)}};
}

// The detail answer for kID in state ready; tests register it at GET /v1/sessions/<kID>, and its
// machine list decides whether a command needs -m.
Json detail(Json machines) {
    return {{"id", kID}, {"state", "ready"}, {"lab_slug", "web-101"}, {"machines", std::move(machines)}};
}

// Reads from fd until the text holds `lines` line feeds or the time is up.
std::string readLines(int fd, int lines, std::chrono::milliseconds limit = 10s) {
    // One byte is read at a time so the function never takes anything past the last wanted line
    // feed; later bytes stay in the pipe for the next call on the same fd.
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::count(out.begin(), out.end(), '\n') < lines) {
        // The time left is worked out again on each pass, so the whole call waits at most `limit`:
        // with 10s and 4s already spent, poll waits at most 6s.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error ends the loop, so a caller gets whatever partial text arrived,
        // which then shows in its assertion message.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        // read gives 0 once the process has closed its end of the pipe.
        if (::read(fd, &c, 1) != 1) break;
        out += c;
    }
    return out;
}

// Sends data while reading the answer back, until as many bytes came back
// or the peer ended. (A tunnel has no half-close: ending our sending side
// would end the tunnel.)
std::string roundTrip(base::net::TCPConn& conn, const std::string& data) {
    // Writing runs on its own thread because the echo peer sends bytes back as they arrive; with 3
    // MiB and one thread, the write could block while nobody reads the returned bytes.
    std::thread writer([&] { EXPECT_TRUE(conn.write(std::string_view(data))); });
    std::string got;
    char buf[65536];
    // Nothing to send: read until the peer ends.
    while (data.empty() || got.size() < data.size()) {
        auto n = conn.read(buf);
        // No value (an error) or 0 bytes (the peer ended) stops the reading.
        if (!n || *n == 0) break;
        got.append(buf, *n);
    }
    // The writer is joined before close so it is no longer using conn; the close then ends this
    // connection's tunnel.
    writer.join();
    conn.close();
    return got;
}

class Access : public testsessions::SessionTest {
protected:
    // Routes a machine and port to a local port, refuses tunnels on request, and records each
    // tunnel with its machine, port and close code.
    testsupport::TunnelStandIn tunnels;

    void SetUp() override {
        SessionTest::SetUp();
        sessions({testsessions::row(kID, "ready"), testsessions::row(kOther, "destroyed")});
        api.on("POST", "/v1/sessions/*/tunnels", tunnels.requests());
    }

    // ruvictl left running (ssh-proxy, port-forward): its output as pipes.
    struct Running {
        // Owns a ruvictl started by start(); the destructor's SIGTERM and wait end it even when an
        // ASSERT leaves the test early.
        explicit Running(base::Process proc) : p(std::move(proc)) {}
        base::Process p;
        ~Running() {
            p.kill(SIGTERM);
            (void)p.wait();
        }
    };
    // The child gets only PATH plus the fixture's env(), runs in the temporary home, has stdin
    // from null, and has stdout and stderr as pipes for readLines.
    std::unique_ptr<Running> start(std::vector<std::string> args) {
        base::ProcessRequest req{{RUVICTL_BINARY}};
        req.argv.insert(req.argv.end(), args.begin(), args.end());
        std::vector<std::string> e = {"PATH=" + std::string(std::getenv("PATH"))};
        for (auto& [k, v] : env()) e.push_back(k + "=" + v);
        req.env = e;
        req.dir = home.path();
        req.in = base::Stdio::Null;
        req.out = base::Stdio::Pipe;
        req.err = base::Stdio::Pipe;
        auto p = base::startProcess(req);
        EXPECT_TRUE(p) << p.error().message();
        return std::make_unique<Running>(std::move(*p));
    }
};

TEST_F(Access, PortForwardCarriesBytesBothWaysAndSurvivesARefusal) {
    testsupport::TCPServer echo(testsupport::TCPServer::echo());
    tunnels.route("web", 80, echo.port());
    api.on("GET", "/v1/sessions/" + kID, Answer::json(detail({machine("web")})));
    // Local port 0 leaves the choice of port to ruvictl; the first stdout line announces the
    // address it took.
    auto fwd = start({"port-forward", "a899", "-L", "0:80"});
    // The announcement arrives through a pipe at once.
    std::string line = readLines(fwd->p.stdoutFd(), 1);
    ASSERT_TRUE(line.starts_with("Forwarding 127.0.0.1:")) << line;
    ASSERT_TRUE(line.ends_with(" -> web:80\n")) << line;
    std::string addr = line.substr(11, line.find(' ', 11) - 11);

    // Two connections at once, each with its own tunnel.
    auto a = base::net::dialTCP(addr);
    auto b = base::net::dialTCP(addr);
    ASSERT_TRUE(a && b);
    std::string big(3 << 20, '\0');
    std::mt19937 rng(3);
    for (auto& ch : big) ch = static_cast<char>(rng());
    std::string gotB;
    // The second connection runs on another thread, so both tunnels are open at the same time.
    std::thread tb([&] { gotB = roundTrip(**b, "second connection"); });
    std::string gotA = roundTrip(**a, big);
    tb.join();
    EXPECT_EQ(gotA.size(), big.size());
    EXPECT_TRUE(gotA == big);
    EXPECT_EQ(gotB, "second connection");
    // Both tunnels must have ended, each one for web:80, and each closed from ruvictl's side with
    // code 1000.
    ASSERT_TRUE(tunnels.waitEnded(2));
    for (const auto& t : tunnels.tunnels()) {
        EXPECT_EQ(t.machine, "web");
        EXPECT_EQ(t.port, 80);
        EXPECT_EQ(t.clientClose, 1000);
    }

    // A refused tunnel ends that connection with the reason on stderr; the
    // listener goes on serving.
    tunnels.refuse(4403, "not your session");
    auto refused = base::net::dialTCP(addr);
    ASSERT_TRUE(refused);
    // A refused connection gives back no bytes, and roundTrip returns once ruvictl ends it.
    EXPECT_EQ(roundTrip(**refused, ""), "");
    EXPECT_EQ(readLines(fwd->p.stderrFd(), 1), "not your session\n");
    // The test expects the connection after a refusal to be carried again through the same
    // listener.
    auto after = base::net::dialTCP(addr);
    ASSERT_TRUE(after);
    EXPECT_EQ(roundTrip(**after, "still here"), "still here");

    // The platform refusing to make a tunnel at all: the same.
    api.on("POST", "/v1/sessions/*/tunnels", Answer::json({{"error", "machine is asleep"}}, 409));
    auto noTunnel = base::net::dialTCP(addr);
    ASSERT_TRUE(noTunnel);
    EXPECT_EQ(roundTrip(**noTunnel, ""), "");
    EXPECT_NE(readLines(fwd->p.stderrFd(), 1), "");
    api.on("POST", "/v1/sessions/*/tunnels", tunnels.requests());
    auto last = base::net::dialTCP(addr);
    ASSERT_TRUE(last);
    EXPECT_EQ(roundTrip(**last, "and again"), "and again");
}

TEST_F(Access, RefusalsBeforeAnyTunnel) {
    // Two machines, web and db, so any command without -m has to refuse and name both.
    api.on("GET", "/v1/sessions/" + kID, Answer::json(detail({machine("web"), machine("db")})));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    std::vector<Case> cases = {
        {{"port-forward", "a899", "-L", "70000"}, "-L \"70000\": the remote port must be 1 to 65535"},
        {{"port-forward", "a899", "-L", "99999:80"}, "-L \"99999:80\": the local port must be 0 to 65535"},
        {{"port-forward", "a899", "-L", "x:80"}, "-L \"x:80\": the local port must be 0 to 65535"},
        {{"port-forward", "a899", "-L", "0:80"}, "session a899c26e has 2 machines; pass -m web|db"},
        {{"ssh-key", "a899"}, "session a899c26e has 2 machines; pass -m web|db"},
        {{"ssh", "a899", "b7d0"}, "accepts at most 1 arg(s), received 2"},
        {{"ssh", "-s", "a899", "b7d0", "--", "true"}, "pass either -s or a positional session id, not both"},
        {{"ssh", "a899", "-m", "-rf"},
         "refusing to build ssh's ProxyCommand from session \"" + kID + "\", machine \"-rf\" and \"" + RUVICTL_BINARY +
             "\""},
        {{"ssh", "a899", "-m", "a b"},
         "refusing to build ssh's ProxyCommand from session \"" + kID + "\", machine \"a b\" and \"" + RUVICTL_BINARY +
             "\""},
    };
    // Placement answers for the ssh refusals, which come after it.
    api.on("POST", "/v1/sessions/*/ssh-keys", Answer::json({{"exec_id", "ex1"}}));
    api.on("GET", "/v1/execs/ex1", Answer::json({{"id", "ex1"}, {"state", "done"}, {"result", {{"exit_code", 0}}}}));
    for (const auto& c : cases) {
        auto r = ruvictl(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        // Only the end of stderr is checked, so earlier lines such as a key-creation message do
        // not fail a case.
        EXPECT_TRUE(r.err.ends_with(c.err + "\n")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // No case, the ssh refusals included, may have asked for a tunnel.
    EXPECT_TRUE(api.requests("POST", "/v1/sessions/*/tunnels").empty());
    // -L is checked before any request.
    auto before = api.requests().size();
    EXPECT_EQ(ruvictl({"port-forward", "-L", "70000"}).status, 1);
    EXPECT_EQ(api.requests().size(), before);
}

TEST_F(Access, SSHKeyPlacesTheKeyAndPrintsTheMappedLine) {
    // Port 22 of box is mapped to port 2201, so the printed ssh line uses -p 2201 with user
    // student.
    api.on("GET", "/v1/sessions/" + kID,
           Answer::json(detail({machine("box", {{{"proto", "tcp"}, {"port", 22}, {"mapped", "203.0.113.9:2201"}}})})));
    api.on("POST", "/v1/sessions/*/ssh-keys", Answer::json({{"exec_id", "ex1"}}));
    api.on("GET", "/v1/execs/ex1", Answer::json({{"id", "ex1"}, {"state", "done"}, {"result", {{"exit_code", 0}}}}));
    std::string key = home.join("xdg/ruvi/ssh/id_ed25519");
    auto r = ruvictl({"ssh-key", "a899"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "made an SSH key at " + key + "\n");
    EXPECT_EQ(r.out, "placed your key in a899c26e/box\nssh -i " + key + " -p 2201 student@203.0.113.9\n");
    // value_or(0) makes a missing file fail the check; the private key must be 0600 and the public
    // key 0644.
    EXPECT_EQ(base::fileMode(key).value_or(0) & 0777, 0600u);
    EXPECT_EQ(base::fileMode(key + ".pub").value_or(0) & 0777, 0644u);
    // Exactly one placement request, whose body names the machine and carries the public key
    // file's exact text.
    auto placed = api.requests("POST", "/v1/sessions/" + kID + "/ssh-keys");
    ASSERT_EQ(placed.size(), 1u);
    auto body = base::decodeJSON(placed[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["machine"], "box");
    EXPECT_EQ((*body)["public_key"], base::readFile(key + ".pub").value_or("?"));

    // The second run reuses the key; a failed placement is the error.
    api.on("GET", "/v1/execs/ex1", Answer::json({{"id", "ex1"}, {"state", "failed"}, {"error", "no agent"}}));
    auto again = ruvictl({"ssh-key", "-s", "a899"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "placing the key failed: no agent\n");
}

// Logins through the built binary: ssh runs `ruvictl tunnel` as its
// ProxyCommand, which reaches a real sshd through the tunnel stand-in.
class RealLogin : public Access {
protected:
    // Made only after the availability check, so a skipped test never starts an sshd.
    std::unique_ptr<testsupport::SSHServer> sshd;

    void SetUp() override {
        Access::SetUp();
        // GTEST_SKIP in SetUp skips the test body as well.
        if (auto why = testsupport::SSHServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
        sshd = std::make_unique<testsupport::SSHServer>();
        sshd->placement(api);
        // Tunnels to box:22 reach the real sshd.
        tunnels.route("box", 22, sshd->port());
        api.on("GET", "/v1/sessions/" + kID, Answer::json(detail({machine("box")})));
    }
};

TEST_F(RealLogin, SSHRunsACommandAndPassesOnItsFailure) {
    std::string key = home.join("xdg/ruvi/ssh/id_ed25519");
    // The first ssh run makes the key, so stderr starts with that message; the words after "--" go
    // to ssh.
    auto first = ruvictl({"ssh", "a899", "--", "-o", "BatchMode=yes", "true"});
    ASSERT_EQ(first.status, 0) << first.err << sshd->log();
    EXPECT_TRUE(first.err.starts_with("made an SSH key at " + key + "\n")) << first.err;

    // "hello from" and "$(whoami)" are separate words; the remote shell expands $(whoami), giving
    // "hello from student".
    auto echo = ruvictl({"session", "ssh", "a899", "--", "-o", "BatchMode=yes", "echo", "hello from", "$(whoami)"});
    ASSERT_EQ(echo.status, 0) << echo.err;
    EXPECT_EQ(echo.out, "hello from student\n");
    EXPECT_EQ(echo.err.find("made an SSH key"), std::string::npos);
    // The host key is pinned in ruvictl's own file, under the session's alias.
    EXPECT_TRUE(base::fileExists(home.join("xdg/ruvi/ssh/known_hosts")));

    // The remote command exits 3; ruvictl exits 1 and ends stderr with "exit status 3".
    auto failing = ruvictl({"ssh", "-s", "a899", "--", "-o", "BatchMode=yes", "exit 3"});
    EXPECT_EQ(failing.status, 1);
    EXPECT_TRUE(failing.err.ends_with("exit status 3\n")) << failing.err;

    // With the tunnel refused, the ProxyCommand fails; its reason reaches stderr, and ssh's status
    // 255 is what ruvictl reports.
    tunnels.refuse(4403, "not your session");
    auto refused = ruvictl({"ssh", "a899", "--", "-o", "BatchMode=yes", "true"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("not your session\n"), std::string::npos) << refused.err;
    EXPECT_TRUE(refused.err.ends_with("exit status 255\n")) << refused.err;
}

TEST_F(RealLogin, ScpThroughSSHProxyWhileAnotherConnectionIsOpen) {
    auto proxy = start({"ssh-proxy", "a899"});
    // Two lines are awaited: the announcement and a ready-made ssh command line; the limit is 20s
    // rather than the default 10s.
    std::string text = readLines(proxy->p.stdoutFd(), 2, 20s);
    std::string key = home.join("xdg/ruvi/ssh/id_ed25519");
    ASSERT_TRUE(text.starts_with("SSH proxy for a899c26e/box on 127.0.0.1:")) << text;
    auto second = text.find('\n') + 1;
    std::string addr = text.substr(40, second - 41);
    std::string port = addr.substr(addr.rfind(':') + 1);
    EXPECT_EQ(text.substr(second), "ssh -i " + key + " -p " + port + " student@127.0.0.1\n");

    // The key ruvictl made, no prompts, and a known_hosts file of the test's own in which a new
    // host key is accepted on first contact.
    std::vector<std::string> common = {"-i", key,
                                       "-o", "BatchMode=yes",
                                       "-o", "UserKnownHostsFile=" + home.join("known_hosts"),
                                       "-o", "StrictHostKeyChecking=accept-new"};
    std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home.path()};
    // An ssh running cat stays open across both copies; reading "first" back shows it is logged in
    // before scp starts.
    base::ProcessRequest waitingReq{{"ssh", "-p", port}};
    waitingReq.argv.insert(waitingReq.argv.end(), common.begin(), common.end());
    waitingReq.argv.insert(waitingReq.argv.end(), {"student@127.0.0.1", "cat"});
    waitingReq.env = env;
    waitingReq.in = base::Stdio::Pipe;
    waitingReq.out = base::Stdio::Pipe;
    waitingReq.err = base::Stdio::Null;
    auto waiting = base::startProcess(waitingReq);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(::write(waiting->stdinFd(), "first\n", 6), 6);
    ASSERT_EQ(readLines(waiting->stdoutFd(), 1, 20s), "first\n");  // logged in, answering

    // 10 MiB from a fixed seed, sent up and then fetched back.
    std::string data(10 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& ch : data) ch = static_cast<char>(rng());
    ASSERT_TRUE(base::writeFile(home.join("up.bin"), data, 0644));
    std::string remote = fmt::format("/tmp/ruvictl-proxy-scp-{}.bin", getpid());
    auto scp = [&](const std::string& from, const std::string& to) {
        base::ProcessRequest req{{"scp", "-q", "-P", port}};
        req.argv.insert(req.argv.end(), common.begin(), common.end());
        req.argv.insert(req.argv.end(), {from, to});
        req.env = env;
        req.in = base::Stdio::Null;
        req.out = base::Stdio::Pipe;
        req.err = base::Stdio::Pipe;
        // Each copy has 60s; -1 stands for a process that could not be run.
        auto r = base::runProcess(base::Context::background().withTimeout(60s), req);
        EXPECT_TRUE(r);
        return r ? r->status.code : -1;
    };
    ASSERT_EQ(scp(home.join("up.bin"), "student@127.0.0.1:" + remote), 0);
    ASSERT_EQ(scp("student@127.0.0.1:" + remote, home.join("down.bin")), 0);
    std::filesystem::remove(remote);
    EXPECT_TRUE(base::readFile(home.join("down.bin")).value_or("") == data);

    // The first connection was served all along.
    ASSERT_EQ(::write(waiting->stdinFd(), "still\n", 6), 6);
    EXPECT_EQ(readLines(waiting->stdoutFd(), 1), "still\n");
    // Closing stdin ends cat, so the waiting ssh must exit 0.
    waiting->closeStdin();
    EXPECT_EQ(waiting->wait()->code, 0);
}

}  // namespace

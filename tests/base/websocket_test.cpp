// The WebSocket client against the tunnel stand-in: the byte stream across
// messages of every kind, closes both ways, TLS verification and the
// failures of the opening.
#include "base/websocket.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/net.h"
#include "support/platform_standin.h"
#include "support/tcp_server.h"
#include "support/tunnel_standin.h"

using namespace std::chrono_literals;
using base::ws::CloseError;
using base::ws::Dialer;
using testsupport::TCPServer;
using testsupport::TunnelStandIn;

namespace {

// The same n and seed always give the same bytes, so a failing run repeats. Different seeds keep
// the tests' payloads apart.
std::string randomBytes(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Everything until the end of the stream; the error, if reading failed.
std::pair<std::string, std::optional<base::Error>> readAll(base::Stream& s) {
    std::string out;
    char buf[7000];  // not a multiple of anything the peer sends
    for (;;) {
        // Zero bytes is the end of the stream. A failed read returns what had arrived along with
        // its error, which the close-status test checks.
        auto n = s.read(buf);
        if (!n) return {out, n.error()};
        if (*n == 0) return {out, std::nullopt};
        out.append(buf, *n);
    }
}

// With no ?, find returns npos and substr keeps the whole URL.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

base::Context ctx() { return base::Context::background(); }

TEST(WebSocket, BinaryMessagesReadAsOneStreamWhateverComesBetweenThem) {
    std::string payload = randomBytes(300 * 1024);
    TCPServer machine(TCPServer::send(payload));
    TunnelStandIn tunnels;
    tunnels.route("m", 80, machine.port());
    // Small messages, each after a ping, an empty message and a text message.
    tunnels.style({.pings = true, .emptyMessages = true, .textMessages = true, .maxMessage = 1000});

    auto conn = Dialer().dial(ctx(), tunnels.url("m", 80));
    ASSERT_TRUE(conn) << conn.error().message();
    auto [got, err] = readAll(**conn);
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    EXPECT_EQ((*conn)->peerClose().code, 1000);
}

TEST(WebSocket, PingsAreAnswered) {
    TCPServer machine(TCPServer::echo());
    TunnelStandIn tunnels;
    tunnels.route("m", 22, machine.port());
    // With at most 100 bytes per message and a ping before each, echoing 10000 bytes brings at
    // least 100 pings.
    tunnels.style({.pings = true, .maxMessage = 100});
    auto conn = Dialer().dial(ctx(), tunnels.url("m", 22));
    ASSERT_TRUE(conn) << conn.error().message();
    std::string payload = randomBytes(10000, 3);
    ASSERT_TRUE((*conn)->write(payload));
    std::string got;
    char buf[4096];
    while (got.size() < payload.size()) {
        auto n = (*conn)->read(buf);
        ASSERT_TRUE(n && *n > 0);
        got.append(buf, *n);
    }
    EXPECT_TRUE(got == payload);
    // Our close follows our pongs, so the stand-in has them all by its end.
    (*conn)->close();
    ASSERT_TRUE(tunnels.waitEnded(1));
    auto seen = tunnels.tunnels().at(0);
    EXPECT_GE(seen.pings, 100);
    ASSERT_EQ(static_cast<int>(seen.pongs.size()), seen.pings);
    EXPECT_EQ(seen.pongs.front(), "p1");
    EXPECT_EQ(seen.pongs.back(), "p" + std::to_string(seen.pings));
}

TEST(WebSocket, EachWriteIsSentAndOurCloseSays1000) {
    TCPServer machine(TCPServer::echo());
    TunnelStandIn tunnels;
    tunnels.route("m", 22, machine.port());
    auto conn = Dialer().dial(ctx(), tunnels.url("m", 22));
    ASSERT_TRUE(conn) << conn.error().message();

    // One thread writes while another reads: sizes from one byte to more
    // than the copy buffer, and an empty write in between.
    std::string payload = randomBytes(3 * 1024 * 1024, 2);
    // Sizes grow by step*3+1: 1, 4, 13, 40 and so on. Thirteen writes cover 1195735 bytes, and the
    // fourteenth is clipped to the remaining 1949993 of the 3145728.
    std::thread writer([&] {
        std::size_t off = 0, step = 1;
        while (off < payload.size()) {
            std::size_t n = std::min(step, payload.size() - off);
            ASSERT_TRUE((*conn)->write(std::string_view(payload).substr(off, n)));
            // off is zero only on the first pass, so the empty write comes once; bytesIn below
            // shows it adds nothing to the stream.
            if (off == 0) {
                ASSERT_TRUE((*conn)->write(std::string_view()));
            }
            off += n;
            step = step * 3 + 1;
        }
    });
    std::string got;
    char buf[65536];
    // Reading runs at the same time on this thread, so the echo drains while the writer keeps
    // sending.
    while (got.size() < payload.size()) {
        auto n = (*conn)->read(buf);
        ASSERT_TRUE(n && *n > 0) << (n ? "end of stream" : n.error().message());
        got.append(buf, *n);
    }
    writer.join();
    EXPECT_TRUE(got == payload);

    (*conn)->close();
    ASSERT_TRUE(tunnels.waitEnded(1));
    auto seen = tunnels.tunnels().at(0);
    EXPECT_EQ(seen.clientClose, 1000);
    EXPECT_EQ(seen.bytesIn, static_cast<std::int64_t>(payload.size()));
}

TEST(WebSocket, CloseEndsAReadBlockedOnAnotherThread) {
    TCPServer machine(TCPServer::echo());
    TunnelStandIn tunnels;
    tunnels.route("m", 22, machine.port());
    auto conn = Dialer().dial(ctx(), tunnels.url("m", 22));
    ASSERT_TRUE(conn) << conn.error().message();
    std::optional<base::Result<std::size_t>> r;
    std::thread reader([&] {
        char buf[16];
        r = (*conn)->read(buf);
    });
    std::this_thread::sleep_for(50ms);  // let the read start waiting
    (*conn)->close();
    reader.join();
    // Close from the main thread must wake the blocked read. The read then returns 0, a plain end
    // of stream, not an error.
    ASSERT_TRUE(r && *r) << r->error().message();
    EXPECT_EQ(**r, 0u);
    ASSERT_TRUE(tunnels.waitEnded(1));
    EXPECT_EQ(tunnels.tunnels().at(0).clientClose, 1000);
}

// Codes 1000 and 1001 end the stream like end of file. Any other code makes readAll fail with a
// CloseError carrying the code and reason. Its message names the request without its query and
// adds ": reason" only when the reason is non-empty.
TEST(WebSocket, ThePeersCloseStatusEndsTheStreamOrFailsIt) {
    struct Case {
        int code;
        std::string reason;
        bool plainEnd;
    };
    for (const auto& c : std::vector<Case>{
             {1000, "", true}, {1001, "going away", true}, {4403, "not your session", false}, {1011, "", false}}) {
        SCOPED_TRACE(c.code);
        TCPServer machine(TCPServer::echo());
        TunnelStandIn tunnels;
        tunnels.route("m", 22, machine.port());
        tunnels.refuse(c.code, c.reason);
        std::string url = tunnels.url("m", 22);
        auto conn = Dialer().dial(ctx(), url);
        ASSERT_TRUE(conn) << conn.error().message();
        auto [got, err] = readAll(**conn);
        EXPECT_EQ(got, "");
        EXPECT_EQ((*conn)->peerClose().code, c.code);
        EXPECT_EQ((*conn)->peerClose().reason, c.reason);
        if (c.plainEnd) {
            EXPECT_FALSE(err) << err->message();
            continue;
        }
        ASSERT_TRUE(err);
        const auto* closed = err->find<CloseError>();
        ASSERT_NE(closed, nullptr) << err->message();
        EXPECT_EQ(closed->Code, c.code);
        EXPECT_EQ(closed->Reason, c.reason);
        EXPECT_EQ(err->message(), "GET " + withoutQuery(url) + ": closed by the peer with status " +
                                      std::to_string(c.code) + (c.reason.empty() ? "" : ": " + c.reason));
        // Reading again gives the same end.
        char buf[4];
        auto again = (*conn)->read(buf);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), err->message());
    }
}

TEST(WebSocket, TheOpeningSendsTheURLAndNothingOfItsOwn) {
    TCPServer machine(TCPServer::echo());
    TunnelStandIn tunnels;
    tunnels.route("m", 22, machine.port());
    std::string url = tunnels.url("m", 22);
    auto conn = Dialer().dial(ctx(), url);
    ASSERT_TRUE(conn) << conn.error().message();
    (*conn)->close();
    ASSERT_TRUE(tunnels.waitEnded(1));
    auto seen = tunnels.tunnels().at(0);
    // The request target is the URL from /tunnels/ on, query included. The headers are exactly
    // these five, in this order, with nothing added by the client.
    EXPECT_EQ(seen.target, url.substr(url.find("/tunnels/")));
    std::vector<std::string> names;
    for (const auto& [k, v] : seen.headers) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Version"}));
}

TEST(WebSocket, TLSVerifiesTheCertificateAndTheHostName) {
    struct Case {
        std::vector<std::string> certNames;
        std::string host;
        bool trusted;
        std::string failure;  // empty: opens
    };
    for (const auto& c : std::vector<Case>{
             {{"127.0.0.1"}, "127.0.0.1", true, ""},
             {{"localhost"}, "localhost", true, ""},
             {{"127.0.0.1"}, "127.0.0.1", false, "TLS handshake: certificate verify failed: self-signed certificate"},
             {{"tunnel.test"}, "localhost", true, "TLS handshake: certificate verify failed: hostname mismatch"},
             {{"127.0.0.2"}, "127.0.0.1", true, "TLS handshake: certificate verify failed: IP address mismatch"},
         }) {
        // Certificate names are checked against the host written in the URL. The failure says
        // hostname mismatch for a DNS name and IP address mismatch for an address.
        SCOPED_TRACE(c.host + (c.trusted ? " trusted" : " untrusted"));
        TCPServer machine(TCPServer::echo());
        TunnelStandIn tunnels({.tls = true, .certNames = c.certNames});
        tunnels.route("m", 22, machine.port());
        std::string url = tunnels.url("m", 22);
        url.replace(url.find("127.0.0.1"), 9, c.host);
        base::ws::Options o{.dialTimeout = 10s};
        if (c.trusted) o.caFile = tunnels.certFile();
        auto conn = Dialer(o).dial(ctx(), url);
        if (!c.failure.empty()) {
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error().message(), "GET " + withoutQuery(url) + ": " + c.failure);
            continue;
        }
        ASSERT_TRUE(conn) << conn.error().message();
        ASSERT_TRUE((*conn)->write(std::string_view("over TLS")));
        char buf[16];
        auto n = (*conn)->read(buf);
        ASSERT_TRUE(n && *n > 0);
        EXPECT_EQ(std::string(buf, *n), "over TLS");
        (*conn)->close();
        ASSERT_TRUE(tunnels.waitEnded(1));
        EXPECT_EQ(tunnels.tunnels().at(0).clientClose, 1000);
    }
}

TEST(WebSocket, FailedOpeningsNameTheURLWithoutItsQuery) {
    TunnelStandIn tunnels;
    int closedPort = testsupport::unusedPort();
    // The sig query is left out of every message below. A refused connect also carries a
    // TransportError inside the error.
    auto refused = Dialer().dial(ctx(), fmt::format("ws://127.0.0.1:{}/tunnels/t?sig=secret", closedPort));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("GET ws://127.0.0.1:{}/tunnels/t: connect: connection refused", closedPort));
    EXPECT_NE(refused.error().find<base::http::TransportError>(), nullptr);

    // Not a tunnel the stand-in made: it answers 403 without upgrading.
    auto declined = Dialer().dial(ctx(), fmt::format("ws://127.0.0.1:{}/tunnels/t?sig=secret", tunnels.port()));
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().message(),
              fmt::format("GET ws://127.0.0.1:{}/tunnels/t: WebSocket handshake: the server answered 403 Forbidden "
                          "instead of switching protocols",
                          tunnels.port()));

    // An http URL is refused by scheme, again without its query.
    auto scheme = Dialer().dial(ctx(), "http://127.0.0.1:1/x?sig=secret");
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error().message(), "GET http://127.0.0.1:1/x: unsupported scheme http");
}

TEST(WebSocket, TheOpeningEndsAtItsTimeLimitAndWithItsContext) {
    // Accepts and never answers.
    auto silent = base::net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(silent);
    std::string url = "ws://" + (*silent)->addr() + "/t?sig=secret";

    auto start = base::Clock::now();
    // The dial's own limit gives a TransportError with TimedOut set, and the message names the
    // limit, 200ms. 5s is only a loose bound on the elapsed time.
    auto timedOut = Dialer({.dialTimeout = 200ms}).dial(ctx(), url);
    ASSERT_FALSE(timedOut);
    EXPECT_LT(base::Clock::now() - start, 5s);
    EXPECT_EQ(timedOut.error().message(), "GET ws://" + (*silent)->addr() + "/t: timed out after 200ms");
    const auto* te = timedOut.error().find<base::http::TransportError>();
    ASSERT_NE(te, nullptr);
    EXPECT_TRUE(te->TimedOut);

    auto c = ctx().withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        c.cancel();
    });
    // Cancelling the context after 100ms ends a dial whose own limit is 30s, and the error is
    // base::Cancelled, not a transport timeout.
    auto cancelled = Dialer({.dialTimeout = 30s}).dial(c, url);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is<base::Cancelled>()) << cancelled.error().message();

    // A context deadline shorter than the dial limit reports DeadlineExceeded, which keeps it
    // apart from the dial's own timeout above.
    auto expired = Dialer({.dialTimeout = 30s}).dial(ctx().withTimeout(100ms), url);
    ASSERT_FALSE(expired);
    EXPECT_TRUE(expired.error().is<base::DeadlineExceeded>()) << expired.error().message();
}

}  // namespace

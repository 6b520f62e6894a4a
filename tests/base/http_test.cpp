/*
 * Runs the HTTP transport against local test servers on the loopback address and checks what goes
 * on the wire, how redirects, time limits, cancellation and connection reuse behave, and how
 * failures are worded. Each test builds a Request, passes it with a Context to Transport::send,
 * and checks the returned Response or error, and often the requests the server recorded. The
 * helpers at the top give a URL-only request, a temporary file that range bodies read from, and a
 * reader that fails past a set offset.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/url.h"
#include "support/object_store_standin.h"
#include "support/platform_standin.h"

using namespace std::chrono_literals;
using base::http::Body;
using base::http::Request;
using base::http::Transport;
using testsupport::Answer;

namespace {

// Reads this process's memory map and reports whether any mapping's path contains libcurl, so a
// test can tell whether the library has been loaded yet.
bool curlMapped() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream ss;
    ss << maps.rdbuf();
    return ss.str().find("libcurl") != std::string::npos;
}

// Sets only the URL; the method keeps Request's default, which the routes registered for GET
// answer.
Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// A temporary file holding the given bytes.
struct TempFile {
    std::string path;
    // mkstemp replaces the XXXXXX in tmpl in place, so tmpl holds the unique name once it returns;
    // a short write fails the test as an expectation rather than throwing, and the destructor
    // unlinks the file.
    explicit TempFile(const std::string& data) {
        char tmpl[] = "/tmp/http_test_XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

// Fails every read after the first `good` bytes.
class BrokenReader : public base::ReaderAt {
public:
    explicit BrokenReader(std::size_t good) : good_(good) {}
    // Offsets at or past good_ fail outright; otherwise n is clipped so no byte at or past good_
    // is returned. With good_ 70000, a 65536-byte read at offset 0 gives 65536 bytes, a 65536-byte
    // read at offset 65536 gives only 4464, and a read at 70000 fails.
    base::Result<std::size_t> readAt(char* buf, std::size_t n, std::int64_t off) const override {
        if (static_cast<std::size_t>(off) >= good_) return base::fail("disk on fire");
        n = std::min(n, good_ - static_cast<std::size_t>(off));
        std::fill(buf, buf + n, 'x');
        return n;
    }

private:
    std::size_t good_;
};

}  // namespace

// Constructing a Transport must not map libcurl; only the first send may, which the checks before
// and after the send show.
TEST(HTTP, LoadsLibcurlOnlyOnFirstRequest) {
    // CTest runs each test in a process of its own; a repeated or shared
    // run may have loaded libcurl already.
    if (curlMapped()) GTEST_SKIP() << "libcurl was loaded before this test";
    testsupport::PlatformStandIn api;
    api.on("GET", "/ping", Answer::json({{"ok", true}}));
    Transport t;
    EXPECT_FALSE(curlMapped());
    auto r = t.send(base::Context::background(), get(api.url() + "/ping"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(curlMapped());
}

// The path keeps its %2F and the query its '+', and the server receives only the headers the
// caller set.
TEST(HTTP, SendsOnlyTheCallersHeadersAndTheRawPath) {
    testsupport::PlatformStandIn api;
    api.on("GET", "/v1/labs/a%2Fb", Answer::json({{"slug", "a/b"}}).with("X-Answer", "yes"));
    Transport t;
    Request req = get(api.url() + "/v1/labs/a%2Fb?view=student&x=a+b");
    req.headers = {{"User-Agent", "tester/1"}, {"X-Custom", "1"}};
    auto r = t.send(base::Context::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"slug":"a/b"})");
    // Response header lookup ignores case: the answer set X-Answer.
    EXPECT_EQ(r->header("x-answer"), "yes");
    EXPECT_EQ(r->header("Content-Type"), "application/json");

    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The encoded slash reaches the server as sent, not decoded into a/b.
    EXPECT_EQ(reqs[0].path, "/v1/labs/a%2Fb");
    EXPECT_EQ(reqs[0].query, "view=student&x=a+b");
    EXPECT_EQ(reqs[0].header("User-Agent"), "tester/1");
    EXPECT_EQ(reqs[0].header("X-Custom"), "1");
    // Nothing is added to the caller's headers: no Accept, no Expect, and no Content-Length on a
    // bodiless GET.
    EXPECT_FALSE(reqs[0].header("Accept"));
    EXPECT_FALSE(reqs[0].header("Expect"));
    EXPECT_FALSE(reqs[0].header("Content-Length"));
}

TEST(HTTP, BodiesFromMemoryAndFromAFileRange) {
    testsupport::ObjectStoreStandIn store;
    Transport t;
    auto ctx = base::Context::background();

    Request put;
    put.method = "PUT";
    put.url = store.signedURL("mem");
    put.body = Body::bytes("hello, world");
    auto r = t.send(ctx, put);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->header("ETag"), testsupport::ObjectStoreStandIn::etagOf("hello, world"));
    // bytesSent counts the body bytes, 12 for "hello, world".
    EXPECT_EQ(r->bytesSent, 12);

    std::string data;
    // 300000 bytes cycling through a to z, so a slice read from the wrong offset would not match
    // the expected substring.
    for (int i = 0; i < 300000; i++) data += static_cast<char>('a' + i % 26);
    TempFile f(data);
    auto file = base::FileReaderAt::open(f.path);
    ASSERT_TRUE(file);
    put.url = store.signedURL("range");
    // A range body of 200000 bytes from offset 1000; it must arrive as exactly data.substr(1000,
    // 200000), with a fixed Content-Length instead of chunked encoding, and with no Content-Type
    // added.
    put.body = Body::range(*file, 1000, 200000);
    r = t.send(ctx, put);
    ASSERT_TRUE(r) << r.error().message();
    auto obj = store.object("/bucket/range");
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->size, 200000);
    EXPECT_EQ(obj->body, data.substr(1000, 200000));
    EXPECT_EQ(obj->header("Content-Length"), "200000");
    EXPECT_FALSE(obj->header("Content-Type"));
    EXPECT_FALSE(obj->header("Transfer-Encoding"));

    // A bodiless PUT still states its length.
    put.url = store.signedURL("empty");
    put.body = Body();
    r = t.send(ctx, put);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(store.object("/bucket/empty")->header("Content-Length"), "0");
}

TEST(HTTP, RedirectsResendTheBodyOrTurnIntoGet) {
    testsupport::PlatformStandIn api;
    api.on("PUT", "/old", Answer::text(307, "moved").with("Location", "/new"));
    api.on("PUT", "/new", Answer::json({{"ok", true}}));
    api.on("POST", "/form", Answer::text(303, "").with("Location", "/result"));
    api.on("GET", "/result", Answer::json({{"done", true}}));
    auto ctx = base::Context::background();
    Transport t;

    std::string data(100000, 'z');
    // Only the first byte differs, so a resent body that restarted at the wrong offset, or lost
    // its start, would not match.
    data[0] = 'A';
    TempFile f(data);
    Request put;
    put.method = "PUT";
    put.url = api.url() + "/old";
    // The 307 must be followed with the same method and the whole file range resent; the server's
    // record of PUT /new holds all 100000 bytes.
    put.body = Body::range(*base::FileReaderAt::open(f.path), 0, 100000);
    auto r = t.send(ctx, put);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // r->url is the URL after the last redirect, not the one requested.
    EXPECT_EQ(r->url, api.url() + "/new");
    auto news = api.requests("PUT", "/new");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].body, data);

    Request post;
    post.method = "POST";
    post.url = api.url() + "/form";
    post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    // The 303 turns the POST into a GET with no body and no Content-Type, while Authorization is
    // kept since the host is unchanged.
    post.body = Body::bytes("{}");
    r = t.send(ctx, post);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, R"({"done":true})");
    auto results = api.requests("GET", "/result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].body, "");
    EXPECT_FALSE(results[0].header("Content-Type"));
    EXPECT_EQ(results[0].header("Authorization"), "Bearer t");  // same host keeps it
}

TEST(HTTP, RedirectPolicies) {
    testsupport::PlatformStandIn api;
    api.on("GET", "/a", Answer::text(302, "to b").with("Location", "/b"));
    api.on("GET", "/b", Answer::text(302, "to c").with("Location", "/c"));
    api.on("GET", "/c", Answer::json({{"at", "c"}}));
    auto ctx = base::Context::background();

    // With noRedirects the 302 answer itself is the result, its body included, and no error is
    // raised.
    auto r = Transport({.redirects = base::http::noRedirects()}).send(ctx, get(api.url() + "/a"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->body, "to b");

    // A limit of one follows /a to /b; the second redirect fails the request, and the error names
    // /c, the target it would have gone to.
    r = Transport({.redirects = base::http::followUpTo(1)}).send(ctx, get(api.url() + "/a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET " + api.url() + "/c: stopped after 1 redirects");

    // The default policy follows both hops to /c.
    r = Transport().send(ctx, get(api.url() + "/a"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"at":"c"})");
}

TEST(HTTP, CredentialsDoNotFollowARedirectToAnotherHost) {
    testsupport::PlatformStandIn api, other;
    other.on("GET", "/landing", Answer::json({{"ok", true}}));
    api.on("GET", "/away", Answer::text(302, "").with("Location", other.url() + "/landing"));
    Request req = get(api.url() + "/away");
    // Both listen on 127.0.0.1; the port makes the host differ.
    req.headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};
    auto r = Transport().send(base::Context::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    auto got = other.requests();
    ASSERT_EQ(got.size(), 1u);
    // Authorization is dropped once the redirect leaves for another host, while other caller
    // headers such as X-Keep still go.
    EXPECT_FALSE(got[0].header("Authorization"));
    EXPECT_EQ(got[0].header("X-Keep"), "1");
}

TEST(HTTP, ReusesConnectionsAcrossRequestsAndThreads) {
    testsupport::PlatformStandIn api;
    api.on("GET", "/n", Answer::json({{"n", 1}}));
    Transport t;
    auto ctx = base::Context::background();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(t.send(ctx, get(api.url() + "/n")));
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The same client port on all three requests shows a single connection kept open and reused.
    EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
    EXPECT_EQ(reqs[1].remotePort, reqs[2].remotePort);
    // A copy with another time limit shares the idle connection.
    ASSERT_TRUE(t.withTimeout(5s).send(ctx, get(api.url() + "/n")));
    EXPECT_EQ(api.requests().back().remotePort, reqs[0].remotePort);

    // Four threads each send 25 requests on the one Transport; all 100 must come back with status
    // 200, so send has to be callable from several threads at once.
    std::vector<std::thread> ths;
    std::atomic<int> ok = 0;
    for (int i = 0; i < 4; i++)
        ths.emplace_back([&] {
            for (int j = 0; j < 25; j++)
                if (auto r = t.send(ctx, get(api.url() + "/n")); r && r->status == 200) ok++;
        });
    for (auto& th : ths) th.join();
    EXPECT_EQ(ok, 100);
}

TEST(HTTP, TimeLimitCoversTheWholeExchange) {
    testsupport::PlatformStandIn api;
    api.on("GET", "/slow", Answer::json({{"late", true}}).after(3s));
    // The 200ms limit must cut off the wait for an answer the server holds back 3s, so the failure
    // comes well under 1.5s.
    Transport t({.timeout = 200ms});
    auto start = std::chrono::steady_clock::now();
    auto r = t.send(base::Context::background(), get(api.url() + "/slow"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET " + api.url() + "/slow: timed out after 200ms");
    // The error carries a TransportError, found by searching its chain, with TimedOut set.
    auto* te = r.error().find<base::http::TransportError>();
    ASSERT_TRUE(te);
    EXPECT_TRUE(te->TimedOut);
    EXPECT_LT(took, 1500ms);
}

TEST(HTTP, ContextCancellationAndDeadlineStopATransfer) {
    testsupport::PlatformStandIn api;
    api.on("GET", "/slow", Answer::json({{"late", true}}).after(5s));
    Transport t;

    // Another thread cancels after 150ms while the send waits on an answer delayed 5s; the send
    // must stop within 1s and report Cancelled, prefixed with method and URL.
    auto ctx = base::Context::background().withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(150ms);
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = t.send(ctx, get(api.url() + "/slow"));
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<base::Cancelled>());
    EXPECT_EQ(r.error().message(), "GET " + api.url() + "/slow: context canceled");
    EXPECT_LT(took, 1s);

    // A context deadline gives DeadlineExceeded rather than Cancelled.
    auto dl = base::Context::background().withTimeout(150ms);
    r = t.send(dl, get(api.url() + "/slow"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<base::DeadlineExceeded>());

    // An already cancelled context sends nothing.
    api.clearRequests();
    r = t.send(ctx, get(api.url() + "/slow"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<base::Cancelled>());
    EXPECT_TRUE(api.requests().empty());
}

TEST(HTTP, ConnectionFailureNamesMethodAndURL) {
    // The connect to this port is expected to fail; the signed query stays in the URL so the
    // redaction below has something to remove.
    std::string url = "http://127.0.0.1:" + std::to_string(testsupport::unusedPort()) + "/x?sig=1";
    Request req = get(url);
    req.method = "DELETE";
    auto r = Transport().send(base::Context::background(), req);
    ASSERT_FALSE(r);
    auto* te = r.error().find<base::http::TransportError>();
    ASSERT_TRUE(te);
    EXPECT_EQ(te->URL, url);
    EXPECT_TRUE(r.error().message().starts_with("DELETE " + url + ": ")) << r.error().message();
    // Searching for "onnect" accepts both "connect" and "Connect" in the underlying error text.
    EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();

    // rewriteURL passes the error's URL to the callback and rebuilds the message from what it
    // returns, keeping the TransportError type, so a query such as sig=1 does not appear.
    auto redacted = base::http::rewriteURL(r.error(), [](std::string_view) { return std::string("http://h/x"); });
    EXPECT_TRUE(redacted.message().starts_with("DELETE http://h/x: ")) << redacted.message();
    EXPECT_EQ(redacted.message().find("sig=1"), std::string::npos);
    EXPECT_TRUE(redacted.is<base::http::TransportError>());

    // A URL that does not parse is rebuilt with its type too.
    auto bad = base::parseURL("https://h/p?sig=%zz-secret");
    ASSERT_FALSE(bad);
    auto shown = base::http::rewriteURL(bad.error(), [](std::string_view) { return std::string("https://h/p"); });
    // The parse error is rebuilt around the rewritten URL: the text after the bad escape is gone,
    // but the escape itself is still named.
    EXPECT_EQ(shown.message(), R"(parse "https://h/p": invalid URL escape "%zz")");
    EXPECT_TRUE(shown.is<base::URLError>());
}

TEST(HTTP, StreamsOrCapsTheAnswerBody) {
    testsupport::PlatformStandIn api;
    std::string big(1 << 20, 'q');
    api.on("GET", "/big", Answer::text(200, big));
    Transport t;
    auto ctx = base::Context::background();

    Request req = get(api.url() + "/big");
    std::size_t got = 0;
    int status = 0;
    // With a sink, each chunk goes to the callback with the response head, and r->body stays
    // empty.
    req.sink = [&](const base::http::Response& head, std::string_view chunk) -> base::Status {
        status = head.status;
        got += chunk.size();
        return {};
    };
    auto r = t.send(ctx, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got, big.size());
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(r->body.empty());

    // A sink's failure stops the transfer and comes back as is, with no method or URL prefix.
    req.sink = [](const base::http::Response&, std::string_view) -> base::Status { return base::fail("disk full"); };
    r = t.send(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "disk full");

    // Into a writer: a success's body whole, a refusal's first bytes kept.
    api.on("GET", "/refused", Answer::text(403, std::string(100000, 'r')));
    base::StringWriter w;
    std::string refusal;
    // sinkTo writes a success's body into w, while a refusal's body goes to refusal capped at 1000
    // bytes and leaves w untouched; both sends still return a Response.
    req.sink = base::http::sinkTo(w, &refusal, 1000);
    r = t.send(ctx, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(w.text, big);
    req.url = api.url() + "/refused";
    r = t.send(ctx, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(w.text.size(), big.size());
    EXPECT_EQ(refusal, std::string(1000, 'r'));

    Request capped = get(api.url() + "/big");
    // maxBody keeps the first 65536 bytes of the 1 MiB answer and sets truncated instead of
    // failing.
    capped.maxBody = 65536;
    r = t.send(ctx, capped);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body.size(), 65536u);
    EXPECT_TRUE(r->truncated);
}

TEST(HTTP, ABodyThatCannotBeReadFailsTheRequest) {
    testsupport::ObjectStoreStandIn store;
    Request put;
    put.method = "PUT";
    put.url = store.signedURL("broken");
    // The reader fails past 70000 bytes of a stated 200000; the failure is reported with "reading
    // the request body" between the URL and the reader's message.
    put.body = Body::range(std::make_shared<BrokenReader>(70000), 0, 200000);
    auto r = Transport().send(base::Context::background(), put);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "PUT " + put.url + ": reading the request body: disk on fire");

    // A file shorter than the stated length.
    TempFile f("short");
    // A 5-byte file with a stated length of 10 ends early, which fails the request instead of
    // sending a short body.
    put.body = Body::range(*base::FileReaderAt::open(f.path), 0, 10);
    r = Transport().send(base::Context::background(), put);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "PUT " + put.url + ": reading the request body: unexpected end of the data");
}

TEST(HTTP, HeadersCannotSplitTheRequest) {
    testsupport::PlatformStandIn api;
    api.on("GET", "/h", Answer::json({{"ok", true}}));
    Transport t;
    auto ctx = base::Context::background();
    Request req = get(api.url() + "/h");
    // A CR LF inside a value would start a new header line, so the send is refused and the error
    // names the header.
    req.headers = {{"X-Sig", "a\r\nX-Evil: 1"}};
    auto r = t.send(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET " + api.url() + "/h: invalid header field value for \"X-Sig\"");
    // A name holding CR LF and a colon is refused the same way.
    req.headers = {{"X-Bad: 1\r\nX", "v"}};
    ASSERT_FALSE(t.send(ctx, req));
    // Neither refused request reached the server.
    EXPECT_TRUE(api.requests().empty());
}

TEST(HTTP, AnEmptyHeaderValueIsStillSent) {
    // The stand-ins' parser drops empty headers, so read the raw request.
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding port 0 lets the kernel choose a free port, which getsockname reads back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(ls, 1);
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::string raw;
    // Reads until the blank line that ends the headers, then answers with a bodiless 204 so the
    // client can finish.
    std::thread server([&] {
        int c = ::accept(ls, nullptr, nullptr);
        char buf[4096];
        while (raw.find("\r\n\r\n") == std::string::npos) {
            auto n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            raw.append(buf, static_cast<std::size_t>(n));
        }
        const char answer[] = "HTTP/1.1 204 No Content\r\n\r\n";
        EXPECT_GT(::write(c, answer, sizeof answer - 1), 0);
        ::close(c);
    });
    Request req = get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/e");
    req.headers = {{"X-Empty", ""}};
    auto r = Transport().send(base::Context::background(), req);
    server.join();
    ::close(ls);
    ASSERT_TRUE(r) << r.error().message();
    // The empty value must go out as the name, a colon and the line end, with nothing after.
    EXPECT_NE(raw.find("\r\nX-Empty:\r\n"), std::string::npos) << raw;
}

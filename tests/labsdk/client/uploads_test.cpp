// PUTs to signed URLs and the lab-file upload, against the platform and
// object-store stand-ins.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "labsdk/client/client.h"
#include "support/object_store_standin.h"
#include "support/platform_standin.h"

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::ObjectStoreStandIn;

namespace {

// Builds n deterministic bytes. The (i*131) & 0xff part alone would repeat every 256 bytes; adding
// i/977 shifts it every 977 bytes, so a slice taken at the wrong offset differs and a PUT of the
// wrong range shows up as a body mismatch. For example, i = 0, 1, 2 give 0, 131 and 6.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

// Writes the data to a new file under /tmp and opens a FileReaderAt on it, which is what the
// client reads part ranges from; the destructor removes the path.
struct TempFile {
    std::string path;
    std::shared_ptr<base::FileReaderAt> reader;
    explicit TempFile(const std::string& data) {
        // mkstemp replaces the XXXXXX in place, so the template must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/uploads_test_XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        // A short write fails the test here rather than later as a body mismatch.
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
        reader = *base::FileReaderAt::open(path);
    }
    ~TempFile() { unlink(path.c_str()); }
};

// Builds a URL on a port picked by unusedPort, so the PUT fails at connection time. It carries a
// signature query so the tests can check that errors never show it.
std::string deadURL(const std::string& key) {
    return "http://127.0.0.1:" + std::to_string(testsupport::unusedPort()) + "/bucket/" + key +
           "?X-Signature=top-secret-signature";
}

// Members initialise in declaration order, so data exists before file writes it. The client's API
// address is not contacted by these tests; PutSignedURL goes to the signed URL it is handed.
class SignedPut : public ::testing::Test {
protected:
    ObjectStoreStandIn store;
    client::Client c = client::New("http://127.0.0.1:1", "api-token");
    base::Context ctx = base::Context::background();
    std::string data = pattern(300000);
    TempFile file{data};
};

}  // namespace

TEST_F(SignedPut, SendsExactlyTheSignedHeadersAndTheFileRange) {
    const std::string md5 = ObjectStoreStandIn::contentMD5(data.substr(5000, 100000));
    std::map<std::string, std::string> headers{
        {"content-md5", md5}, {"x-meta-part", "2"}, {"content-length", "999"}, {"host", "elsewhere.example"}};
    client::PutOutcome o;
    auto etag = c.PutSignedURL(ctx, store.signedURL("blobs/a"), headers, file.reader, 5000, 100000, &o);
    ASSERT_TRUE(etag) << etag.error().message();
    EXPECT_EQ(*etag, ObjectStoreStandIn::etagOf(data.substr(5000, 100000)));
    EXPECT_EQ(etag->front(), '"');
    EXPECT_EQ(o.Status, 200);
    EXPECT_EQ(o.BytesSent, 100000);

    auto put = store.puts().at(0);
    // The signed query goes out unchanged and in its original order.
    EXPECT_EQ(put.query, "X-Credential=standin&X-Signature=5ecre7516&X-Expires=900");
    EXPECT_EQ(put.body, data.substr(5000, 100000));
    EXPECT_EQ(put.header("Content-Md5"), md5);
    EXPECT_EQ(put.header("X-Meta-Part"), "2");
    EXPECT_EQ(put.header("Content-Length"), "100000");
    EXPECT_EQ(put.header("Host"), store.url().substr(7));
    // No header beyond the signed ones plus Host and Content-Length is added, not even a default
    // User-Agent or Expect.
    for (const char* absent : {"Authorization", "Content-Type", "User-Agent", "Accept", "Expect"})
        EXPECT_FALSE(put.header(absent)) << absent;
    // Names are sent in canonical form.
    bool canonical = false;
    for (const auto& [k, v] : put.headers) canonical |= k == "Content-Md5";
    EXPECT_TRUE(canonical);
}

// The store answers the first PUT with 307 to another object, and the client sends the range again
// to the new Location. The moved object's full 300000 bytes and its ETag show the body was reread
// from the start rather than sent empty.
TEST_F(SignedPut, ARedirectGetsTheWholeBodyAgain) {
    store.failNext(Answer::text(307, "").with("Location", store.signedURL("moved")));
    auto etag = c.PutSignedURL(ctx, store.signedURL("orig"), {}, file.reader, 0, 300000);
    ASSERT_TRUE(etag) << etag.error().message();
    auto moved = store.object("/bucket/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size, 300000);
    EXPECT_EQ(*etag, ObjectStoreStandIn::etagOf(data));
}

// Each row gives the store's reply, the code the client should pull from it and the message shown.
// Only BadDigest has its own wording; other codes go into a generic message, which keeps a
// trailing space when the code is empty, as in (HTTP 503 ). The parser skips the XML declaration
// and comments, decodes &amp; and reads CDATA. It takes Code only directly under Error rather than
// inside Detail, and yields no code for HTML or an unclosed element.
TEST_F(SignedPut, RefusalsCarryTheStoresCode) {
    struct {
        Answer answer;
        std::string code, message;
    } cases[] = {
        {Answer::text(400, ObjectStoreStandIn::xmlError("BadDigest", "the part digest does not match"),
                      "application/xml"),
         "BadDigest", "the layer's bytes on disk no longer match the build: run ruvictl image build again"},
        {Answer::text(503, ""), "",
         "the object store refused the upload (HTTP 503 ): run the same command again to resume"},
        {Answer::text(403,
                      "<?xml version=\"1.0\"?>\n<!-- note --><Error>\n  <Message>no</Message>\n"
                      "  <Code>Slow&amp;Down</Code></Error>",
                      "application/xml"),
         "Slow&Down", "the object store refused the upload (HTTP 403 Slow&Down): run the same command again to resume"},
        {Answer::text(500, "<Error><Detail><Code>Nested</Code></Detail><Code><![CDATA[Internal]]></Code></Error>"),
         "Internal", "the object store refused the upload (HTTP 500 Internal): run the same command again to resume"},
        {Answer::text(502, "<html><body><h1>Bad gateway</h1></body></html>", "text/html"), "",
         "the object store refused the upload (HTTP 502 ): run the same command again to resume"},
        {Answer::text(400, "<Error><Code>Unclosed"), "",
         "the object store refused the upload (HTTP 400 ): run the same command again to resume"},
    };
    for (const auto& tc : cases) {
        store.failNext(tc.answer);
        client::PutOutcome o;
        auto r = c.PutSignedURL(ctx, store.signedURL("x"), {}, file.reader, 0, 10, &o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), tc.message);
        // The r2Error found in the error chain carries the same status and code as PutOutcome.
        auto* e = r.error().find<client::r2Error>();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Status, tc.answer.status);
        EXPECT_EQ(e->Code, tc.code);
        EXPECT_EQ(o.Status, tc.answer.status);
        EXPECT_EQ(o.Code, tc.code);
    }
}

// A refused connection gives a TransportError whose message starts with PUT, the URL cut at its
// query, and a colon. No ? or signature appears, and Status stays 0 since no response came.
TEST_F(SignedPut, FailuresNeverShowTheSignature) {
    std::string url = deadURL("blobs/a");
    client::PutOutcome o;
    auto r = c.PutSignedURL(ctx, url, {}, file.reader, 0, 10, &o);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    auto shown = url.substr(0, url.find('?'));
    EXPECT_TRUE(msg.starts_with("PUT " + shown + ": ")) << msg;
    EXPECT_EQ(msg.find("top-secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('?'), std::string::npos) << msg;
    EXPECT_TRUE(r.error().is<base::http::TransportError>());
    EXPECT_EQ(o.Status, 0);

    // A URL that cannot be parsed is named (unparseable URL) both in the outer message and inside
    // the parse error, so the signature is not echoed even there.
    r = c.PutSignedURL(ctx, "http://store/%zz?X-Signature=top-secret", {}, file.reader, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              R"x(building the upload to (unparseable URL): parse "(unparseable URL)": invalid URL escape "%zz")x");
}

// Two ways a slow PUT ends early: the upload transport's 200ms timeout, reported with the
// query-free URL, and cancelling the context from another thread after 150ms, reported as
// base::Cancelled. In both, the store holds its reply for 3s, so only the client's limit can end
// the call early.
TEST_F(SignedPut, TimeLimitAndCancellation) {
    store.failNext(Answer::text(200, "").after(3s));
    auto quick =
        client::New("http://127.0.0.1:1", "", {client::WithUploadClient(base::http::Transport({.timeout = 200ms}))});
    auto r = quick.PutSignedURL(ctx, store.signedURL("slow"), {}, file.reader, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "PUT " + store.url() + "/bucket/slow: timed out after 200ms");

    store.failNext(Answer::text(200, "").after(3s));
    auto cctx = ctx.withCancel();
    std::thread t([&] {
        std::this_thread::sleep_for(150ms);
        cctx.cancel();
    });
    r = c.PutSignedURL(cctx, store.signedURL("slow"), {}, file.reader, 0, 10);
    // Joined before the asserts so the thread never outlives cctx.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<base::Cancelled>());
    EXPECT_EQ(r.error().message().find("5ecre7516"), std::string::npos);
}

// redactURL keeps scheme, host, port and path with its escapes as written, and drops user info,
// query and fragment. redact does the same but names an unparseable input "a signed URL" instead
// of (unparseable URL). A control byte in the path is enough to make a URL unparseable.
TEST(Redact, KeepsSchemeHostAndPath) {
    struct {
        const char* in;
        const char* redacted;
        const char* redactedPart;
    } cases[] = {
        {"https://store.example:8443/bucket/a%2Fb?X-Signature=abc#frag", "https://store.example:8443/bucket/a%2Fb",
         "https://store.example:8443/bucket/a%2Fb"},
        {"https://user:pw@store.example/p?q=1", "https://store.example/p", "https://store.example/p"},
        {"http://h", "http://h", "http://h"},
        {"::not a url", "(unparseable URL)", "a signed URL"},
        {"https://h/\x01?sig", "(unparseable URL)", "a signed URL"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(client::redactURL(tc.in), tc.redacted) << tc.in;
        EXPECT_EQ(client::redact(tc.in), tc.redactedPart) << tc.in;
    }
}

namespace {

// The platform's side of a lab-file upload, signing parts on the object
// store stand-in. signer decides the URL list per urls request.
class LabFileUpload : public ::testing::Test {
protected:
    // api and store come before c, so api.url() is ready when the client is built. With 250000
    // bytes and 100000-byte parts, the upload has three parts of 100000, 100000 and 50000 bytes.
    testsupport::PlatformStandIn api;
    ObjectStoreStandIn store;
    client::Client c = client::New(api.url(), "api-token");
    base::Context ctx = base::Context::background();
    std::int64_t partSize = 100000;
    std::string data = pattern(250000);
    TempFile file{data};
    // Receives the part number asked for and the zero-based index of the urls request, counted
    // across retries.
    std::function<base::Json(std::int64_t part, int request)> signer;

    // Part numbers start at 1, so part 3 gives min(100000, 250000 - 200000) = 50000.
    std::int64_t sizeOf(std::int64_t part) {
        return std::min<std::int64_t>(partSize, static_cast<std::int64_t>(data.size()) - partSize * (part - 1));
    }

    void SetUp() override {
        // The default signer returns one entry, for the part asked, with its exact size and its
        // own object path.
        signer = [this](std::int64_t n, int) {
            return base::Json{
                {{"n", n}, {"url", store.signedURL("web/data.bin/" + std::to_string(n))}, {"size", sizeOf(n)}}};
        };
        api.on("POST", "/v1/labs/web/files", [this](const testsupport::RecordedRequest& r) {
            // Rounds up: (250000 + 99999) / 100000 = 3. It reads data when the request arrives, so
            // a test that clears data first gets 0 parts.
            auto parts = (static_cast<std::int64_t>(data.size()) + partSize - 1) / partSize;
            return Answer::json(
                {{"name", r.json()["name"]}, {"size", r.json()["size"]}, {"part_size", partSize}, {"parts", parts}});
        });
        // The counter lives in a shared_ptr so it outlives SetUp inside the stored handler, and
        // lets a signer tell a first request from a retry.
        auto requests = std::make_shared<std::atomic<int>>(0);
        api.on("POST", "/v1/labs/web/files/data.bin/urls", [this, requests](const testsupport::RecordedRequest& r) {
            // Only the first requested part is read; the first test checks that the client asks
            // for one part per request.
            return Answer::json({{"urls", signer(r.json()["parts"][0].get<std::int64_t>(), (*requests)++)}});
        });
        // The completion reply is fixed and does not depend on what was sent.
        api.on("POST", "/v1/labs/web/files/data.bin/complete",
               Answer::json({{"name", "data.bin"}, {"size", 250000}, {"state", "ready"}}));
    }

    // Passes the length of data, not the file's, as the size. The empty std::function gives both
    // ternary branches one type when no progress vector is wanted.
    base::Result<client::LabFile> upload(std::vector<std::int64_t>* progress = nullptr) {
        return c.UploadLabFile(
            ctx, "web", "data.bin", file.reader, static_cast<std::int64_t>(data.size()),
            progress ? [progress](std::int64_t n) { progress->push_back(n); } : std::function<void(std::int64_t)>());
    }
    std::size_t completions() { return api.requests("POST", "/v1/labs/web/files/data.bin/complete").size(); }
};

}  // namespace

// Progress is cumulative and reported once per finished part: 100000, 200000, 250000. Each part is
// signed by its own urls request and then sent by PUT in order. Each body is the slice at
// (n-1)*partSize of sizeOf(n) bytes.
TEST_F(LabFileUpload, PartsGoUpInOrderWithProgress) {
    std::vector<std::int64_t> progress;
    auto f = upload(&progress);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->State, "ready");
    EXPECT_EQ(progress, (std::vector<std::int64_t>{100000, 200000, 250000}));

    auto start = api.requests("POST", "/v1/labs/web/files").at(0);
    EXPECT_EQ(start.body, R"({"name":"data.bin","size":250000})");
    auto signs = api.requests("POST", "/v1/labs/web/files/data.bin/urls");
    ASSERT_EQ(signs.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(signs[i].body, "{\"parts\":[" + std::to_string(i + 1) + "]}");
    EXPECT_EQ(completions(), 1u);

    auto puts = store.puts();
    ASSERT_EQ(puts.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(puts[i].path, "/bucket/web/data.bin/" + std::to_string(i + 1));
        EXPECT_EQ(puts[i].body, data.substr(i * partSize, sizeOf(i + 1)));
        EXPECT_EQ(puts[i].header("Content-Length"), std::to_string(sizeOf(i + 1)));
        EXPECT_FALSE(puts[i].header("Authorization"));
        EXPECT_FALSE(puts[i].header("Content-Type"));
        EXPECT_FALSE(puts[i].header("User-Agent"));
    }
}

// data is cleared after the file was written, so the declared size is 0 and the start reply gives
// 0 parts.
TEST_F(LabFileUpload, AnEmptyFileIsCompletedWithoutAPut) {
    data.clear();
    auto f = upload();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(store.puts().empty());
    EXPECT_EQ(completions(), 1u);
}

// After one 500 from the store, the client waits at least a second, asks for part 1 to be signed
// again and resends it. So the failed PUT comes first and the retry of part 1 second.
TEST_F(LabFileUpload, AStorageFailureIsTriedAgainAfterASecond) {
    store.failNext(Answer::text(500, ObjectStoreStandIn::xmlError("InternalError", "try again"), "application/xml"));
    auto began = std::chrono::steady_clock::now();
    auto f = upload();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
    // Part 1 was signed and sent twice.
    EXPECT_EQ(api.requests("POST", "/v1/labs/web/files/data.bin/urls").size(), 4u);
    auto puts = store.puts();
    ASSERT_EQ(puts.size(), 4u);
    EXPECT_EQ(puts[0].status, 500);
    EXPECT_EQ(puts[1].path, "/bucket/web/data.bin/1");
    EXPECT_EQ(puts[1].status, 200);
}

// With 201 as the store's success status, no PUT counts. The client makes three attempts with
// waits of 1s and 2s between them, then stops without calling complete.
TEST_F(LabFileUpload, OnlyA200CountsAndThreeAttemptsAreMade) {
    store.setSuccessStatus(201);
    auto began = std::chrono::steady_clock::now();
    auto f = upload();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "client: storage refused part 1 of data.bin: HTTP 201");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);  // waits of 1 s and 2 s
    EXPECT_EQ(store.puts().size(), 3u);
    EXPECT_EQ(completions(), 0u);
}

// Every signing gives the dead URL, so part 1 is signed three times. The final error wraps the PUT
// failure under "uploading part 1", again without the query.
TEST_F(LabFileUpload, AConnectionFailureShowsOnlySchemeHostAndPath) {
    std::string dead = deadURL("web/data.bin/1");
    signer = [&](std::int64_t n, int) { return base::Json{{{"n", n}, {"url", dead}, {"size", sizeOf(n)}}}; };
    auto f = upload();
    ASSERT_FALSE(f);
    const std::string& msg = f.error().message();
    EXPECT_TRUE(msg.starts_with("client: uploading part 1 of data.bin: PUT " + dead.substr(0, dead.find('?')) + ": "))
        << msg;
    EXPECT_EQ(msg.find("top-secret"), std::string::npos) << msg;
    EXPECT_EQ(api.requests("POST", "/v1/labs/web/files/data.bin/urls").size(), 3u);
}

// Each of the three signings is rejected in turn: an empty list, an entry for part n+1, and two
// entries for part n. Nothing is sent to the store.
TEST_F(LabFileUpload, APartSignedWrongIsNotTakenAsSigned) {
    signer = [&](std::int64_t n, int request) {
        if (request == 0) return base::Json::array();  // nothing signed
        if (request == 1)                              // the wrong part
            return base::Json{{{"n", n + 1}, {"url", store.signedURL("x")}, {"size", sizeOf(n)}}};
        return base::Json{{{"n", n}, {"url", store.signedURL("a")}, {"size", 1}},
                          {{"n", n}, {"url", store.signedURL("b")}, {"size", 1}}};  // two
    };
    auto f = upload();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "client: the api did not sign part 1 of data.bin");
    EXPECT_TRUE(store.puts().empty());
}

// Refusals from the platform end the upload on the first reply, with the platform's error text and
// status in an APIError. Registering a route again replaces its answer, which the second half uses
// to fail the start request.
TEST_F(LabFileUpload, ThePlatformsRefusalsAreNotTriedAgain) {
    api.on("POST", "/v1/labs/web/files/data.bin/urls", Answer::json({{"error", "lab file quota exceeded"}}, 403));
    auto f = upload();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "lab file quota exceeded");
    EXPECT_EQ(f.error().find<client::APIError>()->Status, 403);
    EXPECT_EQ(api.requests("POST", "/v1/labs/web/files/data.bin/urls").size(), 1u);

    api.on("POST", "/v1/labs/web/files", Answer::json({{"error", "no such lab"}}, 404));
    f = upload();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "no such lab");
}

// The first PUT gets 503 and the client starts its one-second wait. Cancelling at 300ms ends that
// wait, so the call returns well under 900ms with "context canceled" and no second PUT. ctx is
// reassigned before upload() reads it.
TEST_F(LabFileUpload, CancellingDuringTheWaitEndsTheUpload) {
    store.failNext(Answer::text(503, ""));
    ctx = base::Context::background().withCancel();
    std::thread t([&] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
    });
    auto began = std::chrono::steady_clock::now();
    auto f = upload();
    t.join();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
    EXPECT_EQ(store.puts().size(), 1u);
}

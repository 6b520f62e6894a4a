/*
 * Exercises the core request path of client::Client against a local test server, api, that records
 * each request and replies with scripted Answers. Each test registers answers with api.on, builds
 * a client with client::New, and calls do_ through the call helper or a higher-level method such
 * as AllLabs. It then checks both the returned Status and the requests api recorded. Together the
 * tests pin down header and body encoding, decoding of answers into a Thing, the turning of
 * non-2xx answers into client::APIError, failures while building or sending, time limits, query
 * building in pagePath, and paging in the All helpers.
 */
#include <gtest/gtest.h>

#include "labsdk/client/client.h"
#include "support/platform_standin.h"

using namespace std::chrono_literals;
using testsupport::Answer;

namespace {

// Minimal output record. fields() maps the JSON keys "name" and "n" onto the two members, so
// decoding through client::into fills only these and ignores any other key, such as "extra" in the
// first test.
struct Thing {
    std::string Name;
    std::int64_t N = 0;
    static constexpr auto fields() {
        return std::tuple{base::field("name", &Thing::Name), base::field("n", &Thing::N)};
    }
};

// Each test gets a fresh api, so answers and recorded requests never carry over between tests. The
// background context has no deadline of its own.
class Core : public ::testing::Test {
protected:
    testsupport::PlatformStandIn api;
    base::Context ctx = base::Context::background();

    // A null out passes an empty client::Decoder, which tells do_ not to read the answer body at
    // all. Otherwise the body is decoded into *out through client::into.
    base::Status call(const client::Client& c, const char* method, const char* path, const base::Json* in, Thing* out) {
        return c.do_(ctx, method, path, in, out ? client::into(*out) : client::Decoder());
    }
};

// Returns the APIError carried by a failed Status. A shared all-empty APIError with Status 0 is
// returned instead when the call succeeded or the error holds no APIError, so the table test can
// compare fields without null checks.
const client::APIError& apiError(const base::Status& st) {
    static client::APIError none(0, "", "", "", "", 0, "", "");
    if (st) return none;
    auto* e = st.error().find<client::APIError>();
    return e ? *e : none;
}

}  // namespace

TEST_F(Core, SendsTheHeadersAndBodyAndReadsTheAnswer) {
    api.on("POST", "/v1/things", Answer::json({{"name", "made"}, {"n", 7}, {"extra", true}}, 201));
    auto c = client::New(api.url() + "/", "tok_123");
    EXPECT_EQ(c.base(), api.url());
    base::Json in{{"b", "<&>"}, {"a", 1}};
    Thing out;
    auto st = call(c, "POST", "/v1/things", &in, &out);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(out.Name, "made");
    EXPECT_EQ(out.N, 7);

    // requests() lists what the server received, in arrival order; at(0) is the single POST this
    // test made.
    auto r = api.requests().at(0);
    EXPECT_EQ(r.target, "/v1/things");
    EXPECT_EQ(r.body, R"({"b":"\u003c\u0026\u003e","a":1})");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok_123");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "ruvi-labsdk-cpp/0.1.0");
}

// With an empty token no Authorization header is sent at all. Content-Type is still
// application/json even though the GET carries no body.
TEST_F(Core, BodilessRequestsStillSayJSONAndAnEmptyTokenSendsNoAuthorization) {
    api.on("GET", "/v1/things/1", Answer::json({{"name", "one"}}));
    auto c = client::New(api.url(), "");
    Thing out;
    ASSERT_TRUE(call(c, "GET", "/v1/things/1", nullptr, &out));
    auto r = api.requests().at(0);
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "");
}

// Three answers that must not spoil the output: an empty no-content answer, a non-JSON body read
// with no output record, and a body holding several JSON values plus trailing text.
TEST_F(Core, AnswersWithoutABodyToRead) {
    api.on("DELETE", "/v1/things/1", Answer::noContent());
    api.on("POST", "/v1/things/1/touch", Answer::text(200, "not json at all"));
    api.on("GET", "/v1/things/2", Answer::text(200, "{\"name\":\"first\"} {\"name\":\"second\"} trailing"));
    auto c = client::New(api.url(), "t");

    // Pre-filled values show that a no-content answer leaves the record as it was rather than
    // resetting it.
    Thing out{"untouched", 3};
    ASSERT_TRUE(call(c, "DELETE", "/v1/things/1", nullptr, &out));
    EXPECT_EQ(out.Name, "untouched");
    EXPECT_EQ(out.N, 3);

    // No output record: the body is not read at all.
    EXPECT_TRUE(call(c, "POST", "/v1/things/1/touch", nullptr, nullptr));

    // Only the first JSON value counts.
    ASSERT_TRUE(call(c, "GET", "/v1/things/2", nullptr, &out));
    // Decoding stops after the first value, so "second" and the trailing word never reach out and
    // raise no error.
    EXPECT_EQ(out.Name, "first");
}

// Decode failures are wrapped with the method and the full target, query included, and keep the
// parse error as their cause.
TEST_F(Core, AMalformedAnswerNamesMethodAndPath) {
    api.on("GET", "/v1/things", Answer::text(200, "{\"name\":"));
    api.on("GET", "/v1/typed", Answer::json({{"n", "seven"}}));
    auto c = client::New(api.url(), "t");
    Thing out;
    auto st = call(c, "GET", "/v1/things?limit=5", nullptr, &out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("client: decoding GET /v1/things?limit=5: ")) << st.error().message();
    EXPECT_TRUE(st.error().cause());

    // A string where an integer field is expected gives a type error that names the JSON key n,
    // not the C++ member.
    st = call(c, "GET", "/v1/typed", nullptr, &out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "client: decoding GET /v1/typed: json: cannot unmarshal string into field n of type integer");
}

// Each row pairs a scripted refusal with the APIError fields expected from it. The message falls
// back to a generic HTTP-status text whenever the body lacks a usable string "error" key, as with
// the HTML, empty and redirect answers and the wrong-typed key.
TEST_F(Core, RefusalsBecomeAPIErrors) {
    struct {
        Answer answer;
        int status;
        std::string message, code, push, retryAt;
        std::int64_t ending;
    } cases[] = {
        {Answer::json({{"error", "lab web-101 not found"}, {"code", "not_found"}}, 404), 404, "lab web-101 not found",
         "not_found", "", "", 0},
        {Answer::json({{"error", "push limit reached"},
                       {"code", "push_limit"},
                       {"ending", 3},
                       {"push", "p_abc"},
                       {"retry_at", "2026-01-02T03:04:05Z"}},
                      429),
         429, "push limit reached", "push_limit", "p_abc", "2026-01-02T03:04:05Z", 3},
        {Answer::text(500, "<html><body>Internal Server Error</body></html>", "text/html"), 500,
         "the platform answered HTTP 500; try again", "", "", "", 0},
        {Answer::json({{"code", "already_passed"}}, 409), 409, "the platform answered HTTP 409; try again",
         "already_passed", "", "", 0},
        // A key of the wrong type spoils the message, not the other keys.
        {Answer::json({{"error", "x"}, {"ending", "soon"}, {"push", "p_1"}}, 400), 400,
         "the platform answered HTTP 400; try again", "", "p_1", "", 0},
        {Answer::text(502, ""), 502, "the platform answered HTTP 502; try again", "", "", "", 0},
        // Redirects are not followed: they are refusals like any other.
        {Answer::text(302, "").with("Location", "/elsewhere"), 302, "the platform answered HTTP 302; try again", "", "",
         "", 0},
    };
    // A single client serves all rows. Re-registering PUT on the same path replaces the previous
    // answer on each pass, which is why each row sees its own status.
    auto c = client::New(api.url(), "t");
    for (const auto& tc : cases) {
        api.on("PUT", "/v1/labs/x", tc.answer);
        Thing out;
        auto st = call(c, "PUT", "/v1/labs/x", nullptr, &out);
        // Streaming the expected status labels which row failed.
        ASSERT_FALSE(st) << tc.status;
        const auto& e = apiError(st);
        EXPECT_EQ(e.Status, tc.status);
        // The Status message is the APIError's Message itself, with no client: prefix, unlike
        // decode and transport errors.
        EXPECT_EQ(st.error().message(), tc.message);
        EXPECT_EQ(e.Message, tc.message);
        EXPECT_EQ(e.Method, "PUT");
        EXPECT_EQ(e.Path, "/v1/labs/x");
        EXPECT_EQ(e.Code, tc.code);
        EXPECT_EQ(e.Push, tc.push);
        EXPECT_EQ(e.RetryAt, tc.retryAt);
        EXPECT_EQ(e.Ending, tc.ending);
    }
    // No retries: one request per call.
    EXPECT_EQ(api.requests().size(), std::size(cases));
    // The 302's Location was never fetched, which shows redirects are not followed.
    EXPECT_TRUE(api.requests("GET", "/elsewhere").empty());
}

// The port from unusedPort is expected to refuse connections. The resulting transport error names
// the method, the path and the full URL but must not contain the token.
TEST_F(Core, LocalAndTransportFailures) {
    auto down = client::New("http://127.0.0.1:" + std::to_string(testsupport::unusedPort()), "secret-token");
    auto st = call(down, "GET", "/v1/labs", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("client: GET /v1/labs: GET http://127.0.0.1:"))
        << st.error().message();
    EXPECT_EQ(st.error().message().find("secret-token"), std::string::npos);
    EXPECT_TRUE(st.error().is<base::http::TransportError>());

    // Both of these fail while building the request, before anything is sent: a path containing a
    // space and a newline, and a method containing a space. So api records nothing.
    auto c = client::New(api.url(), "t");
    st = call(c, "GET", "/v1/labs/a b\n", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("client: building request: ")) << st.error().message();
    st = call(c, "BAD METHOD", "/v1/labs", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "client: building request: invalid method \"BAD METHOD\"");
    EXPECT_TRUE(api.requests().empty());
}

// Two separate limits are tested. The transport's own 200ms timeout yields a timed-out message
// that names the limit. A 100ms context deadline on a default client surfaces as
// base::DeadlineExceeded. The 3s delay on the answer makes sure both limits fire first.
TEST_F(Core, TimeLimitAndCancellation) {
    api.on("GET", "/v1/slow", Answer::json({{"name", "late"}}).after(3s));
    auto c = client::New(api.url(), "t", {client::WithHTTPClient(base::http::Transport({.timeout = 200ms}))});
    auto st = call(c, "GET", "/v1/slow", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "client: GET /v1/slow: GET " + api.url() + "/v1/slow: timed out after 200ms");

    auto plain = client::New(api.url(), "t");
    auto cctx = ctx.withTimeout(100ms);
    st = plain.do_(cctx, "GET", "/v1/slow", nullptr, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is<base::DeadlineExceeded>());
}

// Options apply left to right, so a later WithLimit(7) overrides an earlier 5. A zero limit or an
// empty cursor adds nothing. Keys come out sorted, and values are form-encoded, so "c/1 2" becomes
// c%2F1+2.
TEST(PagePath, AppliesOptionsInOrderWithSortedKeys) {
    using client::WithCursor;
    using client::WithLimit;
    EXPECT_EQ(client::pagePath("/v1/labs", {}, {}), "/v1/labs");
    EXPECT_EQ(client::pagePath("/v1/labs", {}, {WithLimit(0)}), "/v1/labs");
    EXPECT_EQ(client::pagePath("/v1/labs", {}, {WithLimit(500), WithCursor("")}), "/v1/labs?limit=500");
    EXPECT_EQ(client::pagePath("/v1/labs", {}, {WithLimit(5), WithCursor("c/1 2"), WithLimit(7)}),
              "/v1/labs?cursor=c%2F1+2&limit=7");
    EXPECT_EQ(client::pagePath("/v1/sessions", {{"state", "live"}, {"lab", "web-101"}}, {}),
              "/v1/sessions?lab=web-101&state=live");
}

// AllLabs asks for 500 per page, passes each next_cursor back, and stops at an empty cursor. Here
// that is 500 + 500 + 7 = 1007 labs from 3 requests, kept in page order.
TEST_F(Core, AllWalksEveryPage) {
    auto page = [](int from, int n, const char* next) {
        base::Json labs = base::Json::array();
        for (int i = 0; i < n; i++) labs.push_back({{"slug", "lab-" + std::to_string(from + i)}});
        return Answer::json({{"labs", labs}, {"next_cursor", next}});
    };
    // The handler matches the exact query string, so any change in key order or page size gets a
    // 400 and fails the test.
    api.on("GET", "/v1/labs", [&](const testsupport::RecordedRequest& r) {
        if (r.query == "limit=500") return page(0, 500, "c1");
        if (r.query == "cursor=c1&limit=500") return page(500, 500, "c2");
        if (r.query == "cursor=c2&limit=500") return page(1000, 7, "");
        return Answer::json({{"error", "unexpected query " + r.query}}, 400);
    });
    auto c = client::New(api.url(), "t");
    auto labs = c.AllLabs(ctx);
    ASSERT_TRUE(labs) << labs.error().message();
    ASSERT_EQ(labs->size(), 1007u);
    for (std::size_t i = 0; i < labs->size(); i++) ASSERT_EQ((*labs)[i].Slug, "lab-" + std::to_string(i));
    EXPECT_EQ(api.requests().size(), 3u);
}

// A vector of answers is served one per request. The 500 on the second page makes AllSessions
// return only the error and discard the session it had already gathered.
TEST_F(Core, AllDropsWhatItCollectedOnAnError) {
    api.on("GET", "/v1/sessions",
           std::vector<Answer>{Answer::json({{"sessions", {{{"id", "s1"}}}}, {"next_cursor", "c1"}}),
                               Answer::json({{"error", "boom"}}, 500)});
    auto c = client::New(api.url(), "t");
    auto all = c.AllSessions(ctx, {.State = "live"});
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "boom");
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The follow-up request carries the cursor, the 500 page size and the state filter together,
    // with keys sorted.
    EXPECT_EQ(reqs[1].query, "cursor=c1&limit=500&state=live");
}

// A stand-in for the platform API on loopback. A test scripts the answers
// per route (method and path pattern) and afterwards asserts on the requests
// it recorded:
//
//   testsupport::PlatformStandIn api;
//   api.on("GET", "/v1/labs/*", testsupport::Answer::json({{"slug", "web-101"}}));
//   auto c = client::New(api.url(), "tok");
//   ...
//   auto reqs = api.requests("GET", "/v1/labs/*");
//   EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
//
// Patterns match the path as it was sent (still percent-encoded, without
// the query): "*" stands for any text within one segment, "**" for any text.
// The route registered last wins; a request no route matches is answered
// 404 with {"error":"no route for METHOD PATH"} and recorded too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace testsupport {

struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
    std::chrono::milliseconds delay{0};                        // before answering

    static Answer json(const base::Json& j, int status = 200);
    static Answer text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    static Answer noContent() { return Answer{204, "", {}, {}}; }
    Answer after(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
    Answer with(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
};

struct RecordedRequest {
    std::string method;
    std::string path;    // as sent, still escaped, without the query
    std::string query;   // as sent, after "?" (empty when none)
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remotePort = 0;                        // the client's port: equal ports mean a reused connection
    std::chrono::steady_clock::time_point at;  // when it arrived

    std::optional<std::string> header(std::string_view name) const;
    // The body read as JSON; null when it is empty or not JSON.
    base::Json json() const;
};

using Handler = std::function<Answer(const RecordedRequest&)>;

// Does the pattern match the path ("*" within a segment, "**" anything)?
bool matchPath(std::string_view pattern, std::string_view path);

// A loopback port nothing listens on (bound, then released).
int unusedPort();

class PlatformStandIn {
public:
    PlatformStandIn();  // listens on 127.0.0.1 at a free port
    ~PlatformStandIn();
    PlatformStandIn(const PlatformStandIn&) = delete;
    PlatformStandIn& operator=(const PlatformStandIn&) = delete;

    std::string url() const;  // http://127.0.0.1:PORT, no trailing slash

    void on(std::string method, std::string pattern, Answer a);                // every time
    void on(std::string method, std::string pattern, std::vector<Answer> in);  // in turn, the last repeats
    void on(std::string method, std::string pattern, Handler h);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view pattern) const;
    void clearRequests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport

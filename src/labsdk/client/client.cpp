/*
 * Builds Clients and the option functions that configure them, and sends every API request through
 * do_. do_ joins the base URL and path, adds the bearer token and JSON headers, sends on the
 * 15-second transport, and hands a successful body to the caller's Decoder. Any status of 300 or
 * more becomes an APIError filled from ErrorBody. pagePath turns list options into the query
 * string that the list endpoints send.
 */
#include "labsdk/client/client.h"

#include "base/quote.h"
#include "base/url.h"

namespace client {

namespace {

// The API transport uses the short limit; signed-URL uploads get the long one, because one PUT
// there can carry a whole blob or part.
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr auto kUploadTimeout = std::chrono::minutes(15);

// Reads the platform's error body key by key, so that one key of the wrong
// type spoils only itself; ok turns false on any fault.
struct ErrorBody {
    // Each field keeps its empty or zero default when its key is absent; retryAt is read from
    // "retry_at".
    std::string error, code, push, retryAt;
    std::int64_t ending = 0;
    // False when the body is not JSON, is JSON other than an object or null, or has any key of the
    // wrong type; do_ then ignores error and uses its fallback message.
    bool ok = true;

    explicit ErrorBody(std::string_view body) {
        auto j = base::decodeFirstJSON(body);
        // A literal null body counts as valid but empty, so ok stays true and every field stays
        // default. A body such as "[1]" or an HTML page sets ok to false.
        if (!j || !(j->is_object() || j->is_null())) {
            ok = false;
            return;
        }
        // A missing key is skipped. A wrong-typed key sets ok to false, but the remaining keys are
        // still read, so code or retryAt can survive a bad "error".
        auto read = [&](const char* key, auto& v) {
            if (j->is_null()) return;
            if (auto it = j->find(key); it != j->end())
                if (!base::fromJSON(*it, v)) ok = false;
        };
        read("error", error);
        read("code", code);
        read("ending", ending);
        read("push", push);
        read("retry_at", retryAt);
    }
};

}  // namespace

// Each option overwrites a field, so when two options set the same field, the later one wins.
ListOption WithLimit(std::int64_t n) {
    return [n](ListOptions& o) { o.limit = n; };
}
ListOption WithCursor(std::string cursor) {
    return [c = std::move(cursor)](ListOptions& o) { o.cursor = c; };
}
CreateOption WithIdempotencyKey(std::string key) {
    return [k = std::move(key)](CreateOptions& o) { o.idempotencyKey = k; };
}
CreateOption WithHost(std::string host) {
    return [h = std::move(host)](CreateOptions& o) { o.host = h; };
}
// This always makes sharedWith present, even for an empty vector, so "share with no one" differs
// from never calling it.
UpsertOption WithSharedWith(std::vector<std::string> orgs) {
    return [v = std::move(orgs)](UpsertOptions& o) { o.sharedWith = v; };
}
UpsertOption WithOwner(std::string org) {
    return [v = std::move(org)](UpsertOptions& o) { o.owner = v; };
}
UpsertOption WithOverview(std::string text) {
    return [v = std::move(text)](UpsertOptions& o) { o.overview = v; };
}
UpsertOption WithAssets(std::vector<tasks::Asset> assets) {
    return [v = std::move(assets)](UpsertOptions& o) { o.assets = v; };
}
UpsertOption WithInitScripts(std::vector<tasks::InitScript> scripts) {
    return [v = std::move(scripts)](UpsertOptions& o) { o.initScripts = v; };
}
UpsertOption WithScratch() {
    return [](UpsertOptions& o) { o.scratch = true; };
}

Option WithHTTPClient(base::http::Transport t) {
    return [t = std::move(t)](Client& c) { c.httpc_ = t; };
}
Option WithUploadClient(base::http::Transport t) {
    return [t = std::move(t)](Client& c) { c.uploadc_ = t; };
}

Client New(std::string base, std::string token, std::vector<Option> opts) {
    Client c;
    while (base.ends_with('/')) base.pop_back();
    c.base_ = std::move(base);
    c.token_ = std::move(token);
    // Redirects are not followed: the platform sends none, and a bearer
    // token must not travel on to wherever one would point.
    c.httpc_ = base::http::Transport({.timeout = kRequestTimeout, .redirects = base::http::noRedirects()});
    c.uploadc_ = base::http::Transport({.timeout = kUploadTimeout, .redirects = base::http::followUpTo(10)});
    c.userAgent_ = "ruvi-labsdk-cpp/0.1.0";
    // Options run after the defaults, so WithHTTPClient and WithUploadClient replace the
    // transports set just above.
    for (const auto& o : opts) o(c);
    return c;
}

Status Client::do_(const Context& ctx, std::string_view method, std::string_view path, const base::Json* in,
                   const Decoder& out, const std::vector<Tweak>& tweaks) const {
    base::http::Request req;
    req.method = method;
    // The path is appended as given; callers must already have escaped its segments, as seg does.
    req.url = base_ + std::string(path);
    if (in) req.body = base::http::Body::bytes(base::encodeJSON(*in));
    if (!base::http::isToken(method)) return base::failf("client: building request: invalid method {}", base::quote(method));
    if (auto u = base::parseURL(req.url); !u) return base::failf("client: building request: {}", u.error());
    // An empty token sends no Authorization header at all, rather than an empty "Bearer ".
    if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"User-Agent", userAgent_});
    // Tweaks run last, after the fixed headers, so they can see and change the whole request.
    for (const auto& t : tweaks) t(req);

    auto resp = httpc_.send(ctx, req);
    if (!resp) return base::failf("client: {} {}: {}", method, path, resp.error());
    // A status below 300 is a success. With no decoder, or with 204, the body is never read.
    if (resp->status < 300) {
        if (!out || resp->status == 204) return {};
        auto j = base::decodeFirstJSON(resp->body);
        if (!j) return base::failf("client: decoding {} {}: {}", method, path, j.error());
        if (auto st = out(*j); !st) return base::failf("client: decoding {} {}: {}", method, path, st.error());
        return {};
    }
    ErrorBody eb(resp->body);
    std::string message = eb.error;
    // For example, a 502 with an HTML body fails JSON decoding, so the message becomes "the
    // platform answered HTTP 502; try again". The code and retry fields still come from eb and
    // stay empty here.
    if (!eb.ok || message.empty()) message = fmt::format("the platform answered HTTP {}; try again", resp->status);
    return base::fail(base::Error::make<APIError>(resp->status, std::move(message), std::string(method),
                                                  std::string(path), eb.code, eb.ending, eb.push, eb.retryAt));
}

// query is taken by value, so the options change only this copy. A limit of 0 or less adds no
// "limit" key. With WithLimit(500) and WithCursor("abc"), "/v1/labs" becomes
// "/v1/labs?cursor=abc&limit=500", with the keys sorted.
std::string pagePath(std::string_view path, std::map<std::string, std::string> query,
                     const std::vector<ListOption>& opts) {
    ListOptions o;
    for (const auto& f : opts) f(o);
    if (o.limit > 0) query["limit"] = std::to_string(o.limit);
    if (!o.cursor.empty()) query["cursor"] = o.cursor;
    if (query.empty()) return std::string(path);
    return std::string(path) + "?" + base::encodeQuery(query);
}

}  // namespace client

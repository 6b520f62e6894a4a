// Image pushes, the organisation's images, and the PUT to a signed URL.
#include "base/quote.h"
#include "base/xml.h"
#include "labsdk/client/paths.h"

namespace client {

namespace {

// An answer holding its list under "urls".
constexpr const char* kURLs = "urls";

}  // namespace

// The message is chosen by code. "BadDigest" means the stored bytes no longer match and tells the
// user to build again. Every other code gets a message naming the status and code and telling the
// user to rerun. Status and Code are kept for callers that inspect them.
r2Error::r2Error(int status, std::string code)
    : ErrorNode(
          code == "BadDigest"
              ? "the layer's bytes on disk no longer match the build: run ruvictl image build again"
              : fmt::format("the object store refused the upload (HTTP {} {}): run the same command again to resume",
                            status, code)),
      Status(status),
      Code(std::move(code)) {}

// For error text only: drops the query, which carries the signature, and shows a fixed phrase when
// the URL cannot be parsed.
std::string redactURL(std::string_view url) {
    return base::http::withoutQuery(url).value_or("(unparseable URL)");
}

std::string pushPath(std::string_view push) { return "/v1/pushes/" + seg(push); }

Result<Push> Client::StartPush(const Context& ctx, std::string_view org, const PushStart& start) const {
    // An empty org starts the push at the top-level path. Otherwise it goes under the
    // organisation: org "x" gives "/v1/orgs/x/pushes".
    std::string path = org.empty() ? "/v1/pushes" : "/v1/orgs/" + seg(org) + "/pushes";
    return call<Push>(*this, ctx, "POST", path, start);
}

Result<List<SignedURL>> Client::PushURLs(const Context& ctx, std::string_view push, std::string_view digest,
                                         const std::optional<std::vector<PartSum>>& parts) const {
    // parts is passed through as is, set or unset, into the request body. The signed URLs are read
    // from the answer's kURLs key.
    return callList<SignedURL>(*this, ctx, "POST", pushPath(push) + "/urls", kURLs, body::PushURLs{std::string(digest), parts});
}

Status Client::CompleteBlob(const Context& ctx, std::string_view push, std::string_view digest,
                            const std::optional<std::vector<PartETag>>& parts) const {
    std::string path = pushPath(push) + "/blobs/" + seg(digest) + "/complete";
    // Without parts the POST carries no body at all. With parts, even an empty vector, a
    // CompleteBlob body is sent.
    if (!parts) return send(*this, ctx, "POST", path);
    return send(*this, ctx, "POST", path, body::CompleteBlob{*parts});
}

Result<Push> Client::ResumePush(const Context& ctx, std::string_view push) const {
    return call<Push>(*this, ctx, "POST", pushPath(push) + "/resume");
}

Result<OrgImage> Client::FinishPush(const Context& ctx, std::string_view push, std::string_view manifest,
                                    std::optional<std::string_view> config) const {
    // An absent config is sent as an empty string, so an absent and an empty config reach the API
    // alike.
    body::FinishPush b{std::string(manifest), config ? std::string(*config) : std::string()};
    return call<OrgImage>(*this, ctx, "POST", pushPath(push) + "/finish", b);
}

Result<Push> Client::GetPush(const Context& ctx, std::string_view push) const {
    return call<Push>(*this, ctx, "GET", pushPath(push));
}

Status Client::DeletePush(const Context& ctx, std::string_view push) const {
    return send(*this, ctx, "DELETE", pushPath(push));
}

Result<PushLedger> Client::OrgPushes(const Context& ctx, std::string_view org) const {
    return call<PushLedger>(*this, ctx, "GET", "/v1/orgs/" + seg(org) + "/pushes");
}

Result<client::OrgImages> Client::OrgImages(const Context& ctx, std::string_view org) const {
    return call<client::OrgImages>(*this, ctx, "GET", "/v1/orgs/" + seg(org) + "/images");
}

Status Client::DeleteOrgImage(const Context& ctx, std::string_view org, std::string_view name,
                              std::string_view tag) const {
    return send(*this, ctx, "DELETE", "/v1/orgs/" + seg(org) + "/images/" + seg(name) + "/" + seg(tag));
}

Result<List<std::string>> Client::ImageNames(const Context& ctx) const {
    return callList<std::string>(*this, ctx, "GET", "/v1/images/names", "images");
}

// PUTs size bytes of r from offset to a signed URL and returns the answer's ETag, or "" when it
// has none. outcome may be null, in which case a local record is filled and discarded. A given
// outcome is reset first. It then gets status, bytes sent and time for any answer that arrives,
// refusals included, but stays zeroed when parsing or the transport fails.
Result<std::string> Client::PutSignedURL(const Context& ctx, const std::string& url,
                                         const std::map<std::string, std::string>& headers,
                                         std::shared_ptr<const base::ReaderAt> r, std::int64_t offset,
                                         std::int64_t size, PutOutcome* outcome) const {
    PutOutcome local;
    PutOutcome& o = outcome ? *outcome : local;
    o = {};
    if (auto u = base::parseURL(url); !u) {
        return base::failf("building the upload to {}: {}", redactURL(url),
                           base::http::rewriteURL(u.error(), redactURL));
    }
    base::http::Request req;
    req.method = "PUT";
    req.url = url;
    for (const auto& [k, v] : headers) {
        // Keys are canonicalised before the check below. Any spelling, such as "content-length" or
        // "HOST", is therefore skipped too.
        std::string name = base::http::canonicalHeaderKey(k);
        if (name == "Content-Length" || name == "Host") continue;
        req.headers.push_back({std::move(name), v});
    }
    req.body = base::http::Body::range(std::move(r), offset, size);
    req.maxBody = 65536;  // only a refusal's body is read
    auto resp = uploadc_.send(ctx, req);
    // The transport error's URL is redacted, so no signature reaches the message.
    if (!resp) return base::fail(base::http::rewriteURL(resp.error(), redactURL));
    o.Status = resp->status;
    o.BytesSent = resp->bytesSent;
    o.Took = std::chrono::duration_cast<std::chrono::milliseconds>(resp->waited);
    // Any status below 300 is success, and its ETag, if any, is the result.
    if (resp->status < 300) return resp->header("ETag").value_or("");
    // The refusal body is read as XML. The text of its Code element, such as "BadDigest", picks
    // r2Error's message and is also left in the outcome.
    o.Code = base::xmlChildText(resp->body, "Code");
    return base::fail(base::Error::make<r2Error>(resp->status, o.Code));
}

}  // namespace client

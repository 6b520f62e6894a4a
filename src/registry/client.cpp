/*
 * Talks to one registry's /v2/ endpoints: manifests and indexes are fetched whole, capped in size
 * and checked against every digest, size and media type known for them, and blobs are streamed
 * into a caller's writer through a DigestWriter. Each request gets the basic-auth header from
 * headers() and a redirect policy from safeRedirects. A non-200 answer becomes a RegistryError
 * whose message is built by answerError from the status and the registry's JSON error body. URLs
 * in messages go through shown, which drops the query.
 */
#include "registry/client.h"

#include <chrono>
#include <memory>

#include "base/base64.h"
#include "base/json.h"
#include "base/quote.h"
#include "registry/digestwriter.h"
#include "registry/reference.h"

namespace registry {

const char* const kManifestAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";

namespace {

using base::http::Redirect;
using base::http::Request;
using base::http::Response;

// A manifest answer is small; one that takes longer than this is stuck.
constexpr auto kManifestTimeout = std::chrono::seconds(60);
// Reached by the redirect policy's count of hops already followed.
constexpr int kMaxRedirects = 10;

// A redirect may carry a signature in its query: messages name the URL
// without it.
std::string shown(std::string_view url) { return base::http::withoutQuery(url).value_or("(unparseable URL)"); }

// Tells of every piece that passes through.
class CountingWriter : public base::Writer {
public:
    // tell_ is a reference, so the function passed in must outlive the writer; in blob it is the
    // caller's progress argument.
    CountingWriter(base::Writer& dest, const std::function<void(std::int64_t)>& tell) : dest_(dest), tell_(tell) {}
    base::Status write(std::span<const char> data) override {
        if (auto st = dest_.write(data); !st) return st;
        // Told only after dest accepted the piece, so bytes that the digest check refused are
        // never reported.
        if (tell_) tell_(static_cast<std::int64_t>(data.size()));
        return {};
    }

private:
    base::Writer& dest_;
    const std::function<void(std::int64_t)>& tell_;
};

// Any other status gives "", which answerError takes as no text to add.
const char* statusText(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Printable ASCII only: the reason comes from the network and ends up on
// a terminal.
std::string printable(std::string_view s) {
    std::string out;
    // Example: a 500-byte reason keeps its first 200 bytes, with each tab, newline or non-ASCII
    // byte turned into '?'.
    for (char c : s.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

base::Error answerError(std::string_view method, std::string_view url, int status, std::string_view body) {
    std::string msg = fmt::format("{} {}: {}", method, shown(url), status);
    if (const char* t = statusText(status); *t) msg += fmt::format(" {}", t);
    std::string code;
    // A body that is not JSON, or has no usable first error, leaves only the method, URL and
    // status.
    if (auto j = base::decodeJSON(body); j && j->is_object()) {
        auto errs = j->find("errors");
        if (errs != j->end() && errs->is_array() && !errs->empty() && (*errs)[0].is_object()) {
            const auto& e = (*errs)[0];
            if (auto c = e.find("code"); c != e.end() && c->is_string()) code = printable(c->get<std::string>());
            if (auto m = e.find("message"); m != e.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
                msg += ": " + printable(m->get<std::string>());
        }
    }
    return base::Error::make<RegistryError>(std::move(msg), status, std::move(code));
}

// Follows redirects, but never from HTTPS down to plain HTTP. (The
// transport itself drops the credential when the host changes.)
base::http::RedirectPolicy safeRedirects(std::string first) {
    // The policy is copied into the transport, so the last URL is kept behind a shared pointer;
    // each hop is compared with the one before it, not with the first, so https to https to http
    // is refused at the last hop.
    auto prev = std::make_shared<std::string>(std::move(first));
    return [prev](const Request& next, int followed) -> base::Result<Redirect> {
        // followed counts the hops already taken, so the eleventh redirect is refused.
        if (followed >= kMaxRedirects) return base::failf("stopped after {} redirects", kMaxRedirects);
        if (prev->starts_with("https:") && !next.url.starts_with("https:"))
            return base::fail("refusing a redirect from https to http");
        *prev = next.url;
        return Redirect::follow;
    };
}

// The body's own mediaType wins; otherwise the Content-Type header is used without its parameters,
// e.g. "application/vnd.oci.image.manifest.v1+json; charset=utf-8" becomes
// "application/vnd.oci.image.manifest.v1+json".
std::string mediaTypeOf(const Response& r, const base::Json& body) {
    if (auto mt = body.find("mediaType");
        mt != body.end() && mt->is_string() && !mt->get_ref<const std::string&>().empty())
        return mt->get<std::string>();
    std::string ct = r.header("Content-Type").value_or("");
    if (auto semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
    while (!ct.empty() && ct.back() == ' ') ct.pop_back();
    return ct;
}

}  // namespace

Client::Client(std::string host, std::optional<BasicAuth> auth, base::http::Transport t)
    : host_(std::move(host)), auth_(std::move(auth)), transport_(std::move(t)) {
    base_ = schemeFor(host_) + "://" + host_;
}

std::string Client::url(const std::string& repository, std::string_view kind, const std::string& identifier) const {
    // Both parts were checked against the reference grammar: nothing in
    // them needs escaping.
    return fmt::format("{}/v2/{}/{}/{}", base_, repository, kind, identifier);
}

base::http::Headers Client::headers() const {
    base::http::Headers hs;
    // The credential is "user:password" in base64, added to every request this client builds.
    if (auth_) hs.push_back({"Authorization", "Basic " + base::base64Encode(auth_->user + ":" + auth_->password)});
    return hs;
}

base::Result<Fetched> Client::manifest(const base::Context& ctx, const std::string& repository,
                                       const std::string& identifier) const {
    Request req;
    req.url = url(repository, "manifests", identifier);
    req.headers = headers();
    req.headers.push_back({"Accept", kManifestAccept});
    // A larger body is cut and flagged as truncated, which is refused below after the status
    // check.
    req.maxBody = static_cast<std::size_t>(imagestore::kMaxMetadataBytes);
    auto r = transport_.withTimeout(kManifestTimeout).withRedirects(safeRedirects(req.url)).send(ctx, req);
    // The transport's error may name the redirected URL; its query is removed before it is shown.
    if (!r) return base::fail(base::http::rewriteURL(r.error(), shown));
    if (r->status != 200) return base::fail(answerError("GET", r->url, r->status, r->body));
    if (r->truncated)
        return base::failf("GET {}: the manifest is larger than {} bytes", shown(r->url),
                           imagestore::kMaxMetadataBytes);

    Fetched f;
    f.bytes = std::move(r->body);
    f.digest = imagestore::Hash{"sha256", imagestore::sha256Hex(f.bytes)};
    // An identifier with a colon is a digest and must match the hash of the bytes; a tag is taken
    // as served.
    if (identifier.find(':') != std::string::npos && identifier != f.digest.str())
        return base::failf("manifest {}: the registry served bytes of {}", identifier, f.digest.str());
    if (auto stated = r->header("Docker-Content-Digest"); stated && !stated->empty()) {
        auto h = imagestore::Hash::parse(*stated);
        if (!h)
            return base::failf("manifest {}: the registry states an invalid digest {}", identifier,
                               base::quote(*stated));
        // A stated digest of another algorithm is parsed but not compared, since only a sha256 of
        // the bytes is at hand.
        if (h->algorithm == "sha256" && *h != f.digest)
            return base::failf("manifest {}: the registry states {}, its bytes are {}", identifier, h->str(),
                               f.digest.str());
    }
    auto j = base::decodeJSON(f.bytes);
    if (!j || !j->is_object()) return base::failf("manifest {}: not a JSON object", identifier);
    f.mediaType = mediaTypeOf(*r, *j);
    // The type must be an index or an image manifest of the accepted kinds; anything else is
    // refused even when its digest matched.
    if (!imagestore::isIndexMediaType(f.mediaType) && !imagestore::isManifestMediaType(f.mediaType))
        return base::failf("manifest {}: unsupported media type {}", identifier, base::quote(f.mediaType));
    return f;
}

base::Result<Fetched> Client::manifest(const base::Context& ctx, const std::string& repository,
                                       const imagestore::Descriptor& d) const {
    // Refused before any request: only a sha256 digest can be checked against the bytes.
    if (d.digest.algorithm != "sha256")
        return base::failf("manifest {}: unsupported digest algorithm {}", d.digest.str(),
                           base::quote(d.digest.algorithm));
    auto f = manifest(ctx, repository, d.digest.str());
    if (!f) return f;
    // The digest already matched through the string overload; here the size and media type must
    // also equal the descriptor's.
    if (static_cast<std::int64_t>(f->bytes.size()) != d.size)
        return base::failf("manifest {}: {} bytes, its descriptor names {}", d.digest.str(), f->bytes.size(), d.size);
    if (f->mediaType != d.mediaType)
        return base::failf("manifest {}: media type {} differs from its descriptor's {}", d.digest.str(),
                           base::quote(f->mediaType), base::quote(d.mediaType));
    return f;
}

base::Status Client::blob(const base::Context& ctx, const std::string& repository, const imagestore::Descriptor& d,
                          base::Writer& w, const std::function<void(std::int64_t)>& progress) const {
    if (d.digest.algorithm != "sha256")
        return base::failf("blob {}: unsupported digest algorithm {}", d.digest.str(), base::quote(d.digest.algorithm));
    // Order of the chain: transport sink, then counting, then the digest check, then w, so
    // progress hears only of bytes the check let through.
    DigestWriter checked(w, d.digest, d.size);
    CountingWriter counted(checked, progress);
    std::string errorBody;
    Request req;
    req.url = url(repository, "blobs", d.digest.str());
    req.headers = headers();
    // errorBody is preferred over r->body in the error message when it is not empty.
    req.sink = base::http::sinkTo(counted, &errorBody);
    auto r = transport_.withRedirects(safeRedirects(req.url)).send(ctx, req);
    if (!r) return base::fail(base::http::rewriteURL(r.error(), shown));
    if (r->status != 200)
        return base::fail(answerError("GET", r->url, r->status, errorBody.empty() ? r->body : errorBody));
    // Reached only on a 200: the count and digest are judged after the whole body passed through.
    return checked.finish();
}

}  // namespace registry

// Image pushes, the organisation's images, and the PUT to a signed URL.
#include "base/quote.h"
#include "labsdk/client/paths.h"

namespace client {

namespace {

// An answer holding its list under "urls".
constexpr const char* kURLs = "urls";

bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// "x-meta-sum" becomes "X-Meta-Sum"; a name that is not a valid
// header token stays as it is.
std::string canonicalHeaderKey(std::string_view k) {
    for (unsigned char c : k)
        if (!isTokenChar(c)) return std::string(k);
    std::string out(k);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

std::string decodeEntities(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        auto semi = s.find(';', i);
        if (semi == std::string_view::npos) {
            out += s.substr(i);
            break;
        }
        std::string_view ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp")
            out += '&';
        else if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else if (ent.starts_with('#')) {
            unsigned long cp = std::strtoul(std::string(ent.substr(ent.starts_with("#x") ? 2 : 1)).c_str(), nullptr,
                                            ent.starts_with("#x") ? 16 : 10);
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        } else {
            out += s.substr(i, semi - i + 1);
        }
        i = semi;
    }
    return out;
}

}  // namespace

namespace detail {

// The text of the root element's "Code" child: the object store's error
// code. Empty when the body is not such XML.
std::string xmlCode(std::string_view x) {
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < x.size() && std::isspace(static_cast<unsigned char>(x[i]))) i++;
    };
    auto skipPast = [&](std::string_view end) {
        auto p = x.find(end, i);
        i = p == std::string_view::npos ? x.size() : p + end.size();
        return p != std::string_view::npos;
    };
    auto tagName = [&] {
        std::size_t start = i;
        while (i < x.size() && !std::isspace(static_cast<unsigned char>(x[i])) && x[i] != '>' && x[i] != '/') i++;
        return x.substr(start, i - start);
    };
    // Prolog: declarations, comments, a doctype.
    for (;;) {
        skipSpace();
        if (x.substr(i).starts_with("<?")) {
            if (!skipPast("?>")) return "";
        } else if (x.substr(i).starts_with("<!")) {
            if (!skipPast(x.substr(i).starts_with("<!--") ? "-->" : ">")) return "";
        } else {
            break;
        }
    }
    if (i >= x.size() || x[i] != '<') return "";
    i++;
    if (tagName().empty()) return "";
    if (!skipPast(">")) return "";
    if (x[i - 2] == '/') return "";  // an empty root
    int depth = 1;
    bool inCode = false;
    std::string text;
    while (i < x.size()) {
        auto lt = x.find('<', i);
        if (lt == std::string_view::npos) return "";
        if (inCode) text += decodeEntities(x.substr(i, lt - i));
        i = lt;
        std::string_view rest = x.substr(i);
        if (rest.starts_with("<!--")) {
            if (!skipPast("-->")) return "";
        } else if (rest.starts_with("<![CDATA[")) {
            auto end = x.find("]]>", i);
            if (end == std::string_view::npos) return "";
            if (inCode) text += x.substr(i + 9, end - i - 9);
            i = end + 3;
        } else if (rest.starts_with("<?")) {
            if (!skipPast("?>")) return "";
        } else if (rest.starts_with("</")) {
            if (!skipPast(">")) return "";
            depth--;
            if (inCode && depth == 1) return text;
            if (depth == 0) return "";
        } else {
            i++;
            std::string_view name = tagName();
            if (!skipPast(">")) return "";
            if (x[i - 2] == '/') continue;  // <Empty/>
            depth++;
            if (depth == 2 && name == "Code") inCode = true;
        }
    }
    return "";
}

}  // namespace detail

r2Error::r2Error(int status, std::string code)
    : ErrorNode(
          code == "BadDigest"
              ? "the layer's bytes on disk no longer match the build: run ruvictl image build again"
              : fmt::format("the object store refused the upload (HTTP {} {}): run the same command again to resume",
                            status, code)),
      Status(status),
      Code(std::move(code)) {}

std::string redactURL(std::string_view url) {
    auto u = base::parseURL(url);
    if (!u) return "(unparseable URL)";
    return u->scheme + "://" + u->host + u->path;
}

std::string pushPath(std::string_view push) { return "/v1/pushes/" + seg(push); }

Result<Push> Client::StartPush(const Context& ctx, std::string_view org, const PushStart& start) const {
    base::Json body = base::toJSON(start);
    std::string path = org.empty() ? "/v1/pushes" : "/v1/orgs/" + seg(org) + "/pushes";
    return call<Push>(*this, ctx, "POST", path, &body);
}

Result<List<SignedURL>> Client::PushURLs(const Context& ctx, std::string_view push, std::string_view digest,
                                         const std::optional<std::vector<PartSum>>& parts) const {
    base::Json body{{"digest", std::string(digest)}, {"parts", parts ? base::toJSON(*parts) : base::Json(nullptr)}};
    return callList<SignedURL>(*this, ctx, "POST", pushPath(push) + "/urls", kURLs, &body);
}

Status Client::CompleteBlob(const Context& ctx, std::string_view push, std::string_view digest,
                            const std::optional<std::vector<PartETag>>& parts) const {
    std::string path = pushPath(push) + "/blobs/" + seg(digest) + "/complete";
    if (!parts) return send(*this, ctx, "POST", path);
    base::Json body{{"parts", base::toJSON(*parts)}};
    return send(*this, ctx, "POST", path, &body);
}

Result<Push> Client::ResumePush(const Context& ctx, std::string_view push) const {
    return call<Push>(*this, ctx, "POST", pushPath(push) + "/resume");
}

Result<OrgImage> Client::FinishPush(const Context& ctx, std::string_view push, std::string_view manifest,
                                    std::optional<std::string_view> config) const {
    base::Json body{{"manifest", detail::base64(manifest)}};
    if (config && !config->empty()) body["config"] = detail::base64(*config);
    return call<OrgImage>(*this, ctx, "POST", pushPath(push) + "/finish", &body);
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

Result<std::string> Client::PutSignedURL(const Context& ctx, const std::string& url,
                                         const std::map<std::string, std::string>& headers,
                                         std::shared_ptr<const base::http::ReaderAt> r, std::int64_t offset,
                                         std::int64_t size, PutOutcome* outcome) const {
    PutOutcome local;
    PutOutcome& o = outcome ? *outcome : local;
    o = {};
    if (auto u = base::parseURL(url); !u) {
        return base::failf("building the upload to {}: {}", redactURL(url),
                           detail::withURLShown(u.error(), url, redactURL(url)));
    }
    base::http::Request req;
    req.method = "PUT";
    req.url = url;
    for (const auto& [k, v] : headers) {
        std::string name = canonicalHeaderKey(k);
        if (name == "Content-Length" || name == "Host") continue;
        req.headers.push_back({std::move(name), v});
    }
    req.body = base::http::Body::range(std::move(r), offset, size);
    req.maxBody = 65536;  // only a refusal's body is read
    auto resp = uploadc_.send(ctx, req);
    if (!resp) return base::fail(base::http::rewriteURL(resp.error(), redactURL));
    o.Status = resp->status;
    o.BytesSent = resp->bytesSent;
    o.Took = std::chrono::duration_cast<std::chrono::milliseconds>(resp->waited);
    if (resp->status < 300) return resp->header("ETag").value_or("");
    o.Code = detail::xmlCode(resp->body);
    return base::fail(base::Error::make<r2Error>(resp->status, o.Code));
}

}  // namespace client

// Lab files: listing, links, removal and the multipart upload.
#include <algorithm>

#include "base/quote.h"
#include "labsdk/client/paths.h"

namespace client {

namespace {

constexpr int kPartAttempts = 3;
constexpr auto kPartStall = std::chrono::seconds(60);

std::string filePath(std::string_view slug, std::string_view name) { return labFilesPath(slug) + "/" + seg(name); }

// A plan or a signature that does not fit the file. Asking again would get
// the same answer, so it is not tried again.
struct PlanError : base::ErrorNode {
    using ErrorNode::ErrorNode;
};

}  // namespace

Status checkPartPlan(std::string_view name, std::int64_t size, std::int64_t partSize, std::int64_t parts) {
    // parts == ceil(size / partSize), written so that nothing overflows; an
    // empty file has no parts or one empty part.
    bool covers = size == 0 ? (parts == 0 || parts == 1) && partSize >= 0
                            : size > 0 && partSize > 0 && parts > 0 && parts - 1 == (size - 1) / partSize;
    if (covers) return {};
    return base::fail(base::Error::make<PlanError>(
        fmt::format("client: the api planned {} parts of {} bytes for {}, which do not cover its {} bytes", parts,
                    partSize, name, size)));
}

Status checkSignedPart(std::string_view name, std::int64_t size, std::int64_t partSize, std::int64_t number,
                       std::int64_t signedSize) {
    // The plan was checked: number - 1 < parts, so the offset is below size.
    std::int64_t offset = partSize * (number - 1);
    std::int64_t want = std::min(partSize, size - offset);
    if (signedSize == want) return {};
    return base::fail(base::Error::make<PlanError>(fmt::format(
        "client: the api signed part {} of {} for {} bytes, but the part holds {}", number, name, signedSize, want)));
}

std::string labFilesPath(std::string_view slug) { return "/v1/labs/" + seg(slug) + "/files"; }

std::string redact(std::string_view url) { return base::http::withoutQuery(url).value_or("a signed URL"); }

Result<LabFiles> Client::ListLabFiles(const Context& ctx, std::string_view slug) const {
    return call<LabFiles>(*this, ctx, "GET", labFilesPath(slug));
}

Result<LabFileUpload> Client::StartLabFile(const Context& ctx, std::string_view slug, std::string_view name,
                                           std::int64_t size) const {
    return call<LabFileUpload>(*this, ctx, "POST", labFilesPath(slug), LabFileUpload{std::string(name), size, 0, 0});
}

Result<List<LabFilePartURL>> Client::LabFileURLs(const Context& ctx, std::string_view slug, std::string_view name,
                                                 const std::vector<std::int64_t>& parts) const {
    return callList<LabFilePartURL>(*this, ctx, "POST", filePath(slug, name) + "/urls", "urls", body::FileParts{parts});
}

Result<LabFile> Client::CompleteLabFile(const Context& ctx, std::string_view slug, std::string_view name) const {
    return call<LabFile>(*this, ctx, "POST", filePath(slug, name) + "/complete");
}

Result<FileLink> Client::LabFileLink(const Context& ctx, std::string_view slug, std::string_view name) const {
    return call<FileLink>(*this, ctx, "GET", filePath(slug, name) + "/link");
}

Status Client::DeleteLabFile(const Context& ctx, std::string_view slug, std::string_view name) const {
    return send(*this, ctx, "DELETE", filePath(slug, name));
}

Result<LabFile> Client::UploadLabFile(const Context& ctx, std::string_view slug, std::string_view name,
                                      std::shared_ptr<const base::ReaderAt> r, std::int64_t size,
                                      const std::function<void(std::int64_t)>& progress) const {
    auto up = StartLabFile(ctx, slug, name, size);
    if (!up) return base::fail(up.error());
    if (auto st = checkPartPlan(name, size, up->PartSize, up->Parts); !st) return base::fail(st.error());
    // Parts may take long: no overall limit, only the context and a stall
    // limit, so that a store gone silent fails the attempt. Redirects are
    // followed; the part's bytes are read again from the file.
    auto partc = httpc_.withTimeout(base::Duration::zero()).withRedirects(base::http::followUpTo(10));
    if (partc.stall() == base::Duration::zero()) partc = partc.withStall(kPartStall);
    std::int64_t done = 0;
    for (std::int64_t n = 1; n <= up->Parts; n++) {
        std::int64_t offset = up->PartSize * (n - 1);
        for (int attempt = 1;; attempt++) {
            auto sent = uploadLabFilePart(ctx, partc, slug, name, r, n, offset, [&](std::int64_t signedSize) {
                return checkSignedPart(name, size, up->PartSize, n, signedSize);
            });
            if (sent) {
                done += *sent;
                break;
            }
            if (sent.error().is<APIError>() || sent.error().is<PlanError>() || attempt == kPartAttempts)
                return base::fail(sent.error());
            if (!ctx.sleepFor(std::chrono::seconds(attempt))) return base::fail(*ctx.err());
        }
        if (progress) progress(done);
    }
    return CompleteLabFile(ctx, slug, name);
}

Result<std::int64_t> Client::uploadLabFilePart(const Context& ctx, const base::http::Transport& partc,
                                               std::string_view slug, std::string_view name,
                                               const std::shared_ptr<const base::ReaderAt>& r, std::int64_t number,
                                               std::int64_t offset,
                                               const std::function<Status(std::int64_t)>& checkSize) const {
    auto urls = LabFileURLs(ctx, slug, name, {number});
    if (!urls) return base::fail(urls.error());
    if (urls->size() != 1 || (*urls)[0].N != number)
        return base::failf("client: the api did not sign part {} of {}", number, name);
    const LabFilePartURL& u = (*urls)[0];
    if (auto st = checkSize(u.Size); !st) return base::fail(st.error());
    // Only http and https reach the HTTP library; signing again would
    // give the same URL, so this is not tried again.
    auto colon = u.URL.find(':');
    std::string scheme = colon == std::string::npos ? "" : u.URL.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (scheme != "http" && scheme != "https")
        return base::fail(base::Error::make<PlanError>(fmt::format(
            "client: building part {} of {}: the scheme {} is not http or https", number, name, base::quote(scheme))));
    if (auto p = base::parseURL(u.URL); !p)
        return base::failf("client: building part {} of {}: {}", number, name,
                           base::http::rewriteURL(p.error(), redact));
    base::http::Request req;
    req.method = "PUT";
    req.url = u.URL;
    req.body = base::http::Body::range(r, offset, u.Size);
    req.maxBody = 1 << 20;
    auto resp = partc.send(ctx, req);
    if (!resp)
        return base::failf("client: uploading part {} of {}: {}", number, name,
                           base::http::rewriteURL(resp.error(), redact));
    if (resp->status != 200)
        return base::failf("client: storage refused part {} of {}: HTTP {}", number, name, resp->status);
    return u.Size;
}

}  // namespace client

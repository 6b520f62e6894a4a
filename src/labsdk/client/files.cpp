// Lab files: listing, links, removal and the multipart upload.
#include "base/quote.h"
#include "labsdk/client/paths.h"

namespace client {

namespace {

// Total tries per part, counting the first. With the sleeps in UploadLabFile, a failing part waits
// 1 s after its first try and 2 s after its second, then fails for good on the third.
constexpr int kPartAttempts = 3;

// Names one file under a lab: the lab's files path, a slash, then the name passed through seg.
std::string filePath(std::string_view slug, std::string_view name) { return labFilesPath(slug) + "/" + seg(name); }

}  // namespace

std::string labFilesPath(std::string_view slug) { return "/v1/labs/" + seg(slug) + "/files"; }

// Turns a URL into error text without its query, since a signed URL carries its signature there. A
// URL that cannot be reduced is shown as a fixed phrase.
std::string redact(std::string_view url) { return base::http::withoutQuery(url).value_or("a signed URL"); }

Result<LabFiles> Client::ListLabFiles(const Context& ctx, std::string_view slug) const {
    return call<LabFiles>(*this, ctx, "GET", labFilesPath(slug));
}

Result<LabFileUpload> Client::StartLabFile(const Context& ctx, std::string_view slug, std::string_view name,
                                           std::int64_t size) const {
    // The two trailing fields go out as zero. UploadLabFile reads Parts and PartSize from the
    // answer, not from this request.
    return call<LabFileUpload>(*this, ctx, "POST", labFilesPath(slug), LabFileUpload{std::string(name), size, 0, 0});
}

Result<List<LabFilePartURL>> Client::LabFileURLs(const Context& ctx, std::string_view slug, std::string_view name,
                                                 const std::vector<std::int64_t>& parts) const {
    // Asks for signed URLs for exactly the given part numbers. The list is read from the answer's
    // "urls" key.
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

// Runs the upload in a set order: start, then each part in turn from 1 to Parts, then complete.
// Any failure that is returned ends the upload before CompleteLabFile, so an unfinished file is
// never completed. This includes a part out of tries, an APIError, or ctx ending during a
// back-off.
Result<LabFile> Client::UploadLabFile(const Context& ctx, std::string_view slug, std::string_view name,
                                      std::shared_ptr<const base::ReaderAt> r, std::int64_t size,
                                      const std::function<void(std::int64_t)>& progress) const {
    auto up = StartLabFile(ctx, slug, name, size);
    if (!up) return base::fail(up.error());
    // Parts may take long: no overall limit, only the context. Redirects
    // are followed; the part's bytes are read again from the file.
    auto partc = httpc_.withTimeout(base::Duration::zero()).withRedirects(base::http::followUpTo(10));
    std::int64_t done = 0;
    for (std::int64_t n = 1; n <= up->Parts; n++) {
        // Parts are contiguous and of equal stride. With PartSize 8 MiB, part 3 starts at 16 MiB.
        // Each part's length is the Size on its signed URL.
        std::int64_t offset = up->PartSize * (n - 1);
        for (int attempt = 1;; attempt++) {
            auto sent = uploadLabFilePart(ctx, partc, slug, name, r, n, offset);
            if (sent) {
                // done grows by the size the signed URL declared. For a 20 MiB file in 8 MiB
                // parts, progress sees 8, 16, then 20 MiB.
                done += *sent;
                break;
            }
            // An APIError is returned at once and never retried. Errors built in
            // uploadLabFilePart, such as a refused or broken storage PUT, get another try until
            // kPartAttempts is reached.
            if (sent.error().is<APIError>() || attempt == kPartAttempts) return base::fail(sent.error());
            // The back-off is attempt seconds, so 1 s and then 2 s. If ctx ends while sleeping,
            // the context's error is returned in place of the part's.
            if (!ctx.sleepFor(std::chrono::seconds(attempt))) return base::fail(*ctx.err());
        }
        // Called once per finished part with the running total, never for a failed try.
        if (progress) progress(done);
    }
    return CompleteLabFile(ctx, slug, name);
}

Result<std::int64_t> Client::uploadLabFilePart(const Context& ctx, const base::http::Transport& partc,
                                               std::string_view slug, std::string_view name,
                                               const std::shared_ptr<const base::ReaderAt>& r,
                                               std::int64_t number, std::int64_t offset) const {
    // Each try asks for its own URL just before its PUT, so a retried part is sent to a newly
    // requested URL.
    auto urls = LabFileURLs(ctx, slug, name, {number});
    if (!urls) return base::fail(urls.error());
    // Only one URL, numbered as requested, is accepted. An empty list, extra entries or a
    // different N all fail here.
    if (urls->size() != 1 || (*urls)[0].N != number)
        return base::failf("client: the api did not sign part {} of {}", number, name);
    const LabFilePartURL& u = (*urls)[0];
    // The URL is parsed only as a check, before any bytes are read. The parse error passes through
    // redact so the signature stays out of the message.
    if (auto p = base::parseURL(u.URL); !p)
        return base::failf("client: building part {} of {}: {}", number, name,
                           base::http::rewriteURL(p.error(), redact));
    base::http::Request req;
    req.method = "PUT";
    req.url = u.URL;
    // The body is a range of r, from offset for Size bytes. It is read from the file on each send,
    // which is what lets a followed redirect resend the same bytes.
    req.body = base::http::Body::range(r, offset, u.Size);
    // Caps how much of the storage answer is read, at 1 << 20 = 1 MiB.
    req.maxBody = 1 << 20;
    auto resp = partc.send(ctx, req);
    if (!resp)
        return base::failf("client: uploading part {} of {}: {}", number, name,
                           base::http::rewriteURL(resp.error(), redact));
    // Only 200 counts as success here. Any other status, including other 2xx codes, fails this try
    // and is retried by the caller.
    if (resp->status != 200)
        return base::failf("client: storage refused part {} of {}: HTTP {}", number, name, resp->status);
    // Reports the declared Size, not a count of bytes read from r.
    return u.Size;
}

}  // namespace client

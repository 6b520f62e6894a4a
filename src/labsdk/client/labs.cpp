// Labs: listing, reading, publishing, deleting and the upsert.
#include <openssl/evp.h>

#include "labsdk/client/paths.h"

namespace client {

std::string detail::base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {

struct LabsAnswer {
    List<LabSummary> Labs;
    std::string NextCursor;
    static constexpr auto fields() {
        return std::tuple{base::field("labs", &LabsAnswer::Labs), base::field("next_cursor", &LabsAnswer::NextCursor)};
    }
};

std::string labPath(std::string_view slug) { return "/v1/labs/" + seg(slug); }

}  // namespace

Result<Page<LabSummary>> Client::ListLabs(const Context& ctx, const std::vector<ListOption>& opts) const {
    auto a = call<LabsAnswer>(*this, ctx, "GET", pagePath("/v1/labs", {}, opts));
    if (!a) return base::fail(a.error());
    return Page<LabSummary>{std::move(a->Labs), std::move(a->NextCursor)};
}

Result<List<LabSummary>> Client::AllLabs(const Context& ctx) const {
    return all<LabSummary>(ctx, [this](const Context& c, const std::vector<ListOption>& o) { return ListLabs(c, o); });
}

Result<LabDetail> Client::GetLab(const Context& ctx, std::string_view slug) const {
    return call<LabDetail>(*this, ctx, "GET", labPath(slug));
}

Result<LabDetail> Client::PublishLab(const Context& ctx, std::string_view slug) const {
    return call<LabDetail>(*this, ctx, "POST", labPath(slug) + "/publish");
}

Result<LabDetail> Client::UnpublishLab(const Context& ctx, std::string_view slug) const {
    return call<LabDetail>(*this, ctx, "DELETE", labPath(slug) + "/publish");
}

Result<LabDetail> Client::SetLabPublic(const Context& ctx, std::string_view slug, bool isPublic) const {
    base::Json body{{"public", isPublic}};
    return call<LabDetail>(*this, ctx, "PATCH", labPath(slug) + "/public", &body);
}

Result<LabDeletion> Client::DeleteLab(const Context& ctx, std::string_view slug) const {
    return call<LabDeletion>(*this, ctx, "DELETE", labPath(slug));
}

Result<LabVersion> Client::UpsertLab(const Context& ctx, std::string_view document, std::string_view tasksJSON,
                                     const std::vector<UpsertOption>& opts) const {
    UpsertOptions o;
    for (const auto& f : opts) f(o);
    base::Json body = base::Json::object();
    body["manifest_yaml"] = std::string(document);
    if (!tasksJSON.empty()) {
        auto tasks = base::decodeJSON(tasksJSON);
        if (!tasks) return base::failf("client: encoding request: {}", tasks.error());
        body["tasks"] = std::move(*tasks);
    }
    if (!o.overview.empty()) body["overview"] = o.overview;
    if (o.sharedWith) body["shared_with"] = base::toJSON(base::List<std::string>(*o.sharedWith));
    if (!o.owner.empty()) body["owner"] = o.owner;
    if (!o.assets.empty()) {
        base::Json assets = base::Json::array();
        for (const auto& a : o.assets) assets.push_back({{"name", a.Name}, {"data", detail::base64(a.Bytes)}});
        body["assets"] = std::move(assets);
    }
    if (!o.initScripts.empty()) body["init_scripts"] = base::toJSON(o.initScripts);
    if (o.scratch) body["scratch"] = true;
    return call<LabVersion>(*this, ctx, "PUT", "/v1/labs", &body);
}

}  // namespace client

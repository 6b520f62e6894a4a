// Labs: listing, reading, publishing, deleting and the upsert.
#include "labsdk/client/paths.h"

namespace client {

namespace {

// Shape of one page of the lab list: the labs under "labs" and the next page's cursor under
// "next_cursor".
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
    // pagePath builds the query from opts. The second argument is passed empty.
    auto a = call<LabsAnswer>(*this, ctx, "GET", pagePath("/v1/labs", {}, opts));
    if (!a) return base::fail(a.error());
    // The answer's cursor goes into the page as is, even when empty.
    return Page<LabSummary>{std::move(a->Labs), std::move(a->NextCursor)};
}

Result<List<LabSummary>> Client::AllLabs(const Context& ctx) const {
    // Hands ListLabs to all as the function it calls with its own options for each page it
    // fetches.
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
    return call<LabDetail>(*this, ctx, "PATCH", labPath(slug) + "/public", body::Public{isPublic});
}

Result<LabDeletion> Client::DeleteLab(const Context& ctx, std::string_view slug) const {
    return call<LabDeletion>(*this, ctx, "DELETE", labPath(slug));
}

Result<LabVersion> Client::UpsertLab(const Context& ctx, std::string_view document, std::string_view tasksJSON,
                                     const std::vector<UpsertOption>& opts) const {
    UpsertOptions o;
    // Options run in order on one UpsertOptions, so a later option that sets the same member wins.
    for (const auto& f : opts) f(o);
    // Tasks and SharedWith start unset and are filled below only when given.
    body::Upsert b{std::string(document), {}, o.overview, {}, o.owner, o.assets, o.initScripts, o.scratch};
    // An empty tasksJSON sends no tasks. Otherwise it must parse as JSON, and a parse error fails
    // before any request is made.
    if (!tasksJSON.empty()) {
        auto tasks = base::decodeJSON(tasksJSON);
        if (!tasks) return base::failf("client: encoding request: {}", tasks.error());
        b.Tasks.value = std::move(*tasks);
    }
    // sharedWith is copied only when the option set it. Unset stays absent, while a set but empty
    // list is sent as an empty list.
    if (o.sharedWith) b.SharedWith = base::List<std::string>(*o.sharedWith);
    return call<LabVersion>(*this, ctx, "PUT", "/v1/labs", b);
}

}  // namespace client

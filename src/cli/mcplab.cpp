// The lab tools: validate a lab directory, store it, open it for the
// author, publish it after their approval, and list the labs and courses.
#include <fmt/format.h>

#include "base/path.h"
#include "base/quote.h"
#include "base/url.h"
#include "base/utf8.h"
#include "cli/auth.h"
#include "cli/labpush.h"
#include "cli/mcp.h"

namespace cli {

using base::Json;

namespace {

// True only when the error carries a client::APIError with status 404; lab_push uses it to tell a
// lab the platform does not have yet from a real failure of the lookup.
bool isNotFound(const base::Error& e) {
    const auto* api = base::findError<client::APIError>(e);
    return api && api->Status == 404;
}

// Strips spaces, tabs and line ends at both ends, and a string made only of those gives "".
// Example: in "  ann \n", b = 2 and e = 4, so substr(2, 3) is "ann".
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Reports on a lab directory. A load error becomes the answer's error field. A lab that loads
// gives its slug, title and mode, each machine as "name (image)", its tasks and its notices.
mcp::Outcome<validateOut> mcpTools::lab_validate(const base::Context&, Req, const dirIn& in) const {
    validateOut out;
    out.note = dataNote;
    auto r = tasks::LoadDir(in.dir);
    // A lab that does not load is an answer, not a failure of the tool.
    if (!r) {
        out.error = data(r.error().message());
        return mcp::Reply<validateOut>{.out = std::move(out)};
    }
    out.ok = true;
    out.slug = r->Lab.Slug;
    out.title = r->Lab.Title;
    out.mode = r->Lab.Mode;
    for (const auto& m : r->Lab.Machines) out.machines.push_back(fmt::format("{} ({})", m.Name, m.Image));
    for (const auto& t : r->Tasks) out.tasks.push_back({t.ID, t.Title, t.AutoSeconds});
    for (const auto& n : r->Notices) out.notices.push_back(data(n));
    return mcp::Reply<validateOut>{.out = std::move(out)};
}

// The directory is loaded first, so nothing is asked of the platform for a lab that does not load.
// Approval is asked only when the platform already has this slug published. A new lab (404) or an
// unpublished one is stored straight away.
mcp::Outcome<pushOut> mcpTools::lab_push(const base::Context& ctx, Req req, const dirIn& in) const {
    auto lab = tasks::LoadDir(in.dir);
    if (!lab) return base::fail(lab.error());
    const std::string& slug = lab->Lab.Slug;
    auto before = c.GetLab(ctx, slug);
    // Any lookup failure other than 404 ends the tool. A 404 leaves before empty, so published is
    // false below.
    if (!before && !isNotFound(before.error())) return base::fail(before.error());
    bool published = before && before->Published;
    if (published) {
        // Tied to the content: a file changed after the question was shown
        // makes the approving call a refusal.
        auto ok = approval(req, fmt::format("push {} {}", slug, contentHash(*lab)),
                           fmt::format("Replace the published lab {} for every new session?", slug),
                           "ruvictl lab push -f " + base::shellQuote(base::joinPath(in.dir, "lab.md")));
        if (!ok) return base::fail(ok.error());
        // A pending result means the person has not answered yet: the form goes back and nothing
        // is stored.
        if (ok->pending) return mcp::Reply<pushOut>{.ready = std::move(ok->pending)};
    }
    auto stored = upsertLab(ctx, c, {}, *lab);
    if (!stored) return base::fail(stored.error());
    // The published flag reports the lab's state before this push, not anything the upsert
    // returned.
    pushOut out{stored->Slug, stored->Version, published, {}};
    for (const auto& n : lab->Notices) out.notices.push_back(n);
    return mcp::Reply<pushOut>{.out = std::move(out)};
}

// The lab is fetched only to fail early when the slug is unknown or unreadable, and its content is
// not used. The builder address is then opened in the browser and also returned.
mcp::Outcome<labOpenOut> mcpTools::lab_open(const base::Context& ctx, Req, const slugIn& in) const {
    if (auto lab = c.GetLab(ctx, in.slug); !lab) return base::fail(lab.error());
    std::string_view root = cred.Base;
    // One trailing slash is dropped so the base and "/builder/" join with a single slash.
    if (root.ends_with('/')) root.remove_suffix(1);
    std::string url = fmt::format("{}/builder/?slug={}", root, base::queryEscape(in.slug));
    browse(url);
    return mcp::Reply<labOpenOut>{.out = {url}};
}

// command is the manual fallback. It is shown when no author can be found and again with the
// approval question.
mcp::Outcome<publishOut> mcpTools::lab_publish(const base::Context& ctx, Req req, const slugIn& in) const {
    std::string command = "ruvictl lab publish " + base::shellQuote(in.slug);
    auto who = author(ctx);
    if (!who) return base::failf("{}; or run it yourself: {}", who.error(), command);
    auto lab = c.GetLab(ctx, in.slug);
    if (!lab) return base::fail(lab.error());
    // The revision is shown when it is set; otherwise "v" and the version number, so version 3
    // gives "v3".
    std::string label = lab->Revision.empty() ? fmt::format("v{}", lab->Version) : lab->Revision;

    std::string question;
    Json extra = Json::object();
    base::List<client::Member> members;
    // A personal author publishes to the whole platform and gets no assign field. Anyone else
    // publishes to their org, so its members are listed, both to count them in the question and to
    // match the names typed into assign.
    if (who->Role == "personal") {
        question = fmt::format(
            "Publish {} ({}) as a platform lab? It becomes public: everybody can see it and start it.", in.slug, label);
    } else {
        auto listed = c.ListMembers(ctx, who->Org);
        if (!listed) return base::fail(listed.error());
        members = std::move(*listed);
        question = fmt::format(
            "Publish {} ({}) to {}? All {} members of {} will see it and can start it. To also mark it for some of "
            "them, list their usernames; marking changes nobody's access.",
            in.slug, label, who->Org, members.size(), who->Org);
        extra["assign"] = {{"type", "string"}, {"title", "Mark it for (usernames, comma-separated, optional)"}};
    }
    // The approval key holds the slug and the version number, so it changes whenever the version
    // changes.
    auto ok = approval(req, fmt::format("publish {} {}", in.slug, lab->Version), question, command, extra);
    if (!ok) return base::fail(ok.error());
    if (ok->pending) return mcp::Reply<publishOut>{.ready = std::move(ok->pending)};

    auto done = c.PublishLab(ctx, in.slug);
    if (!done) return base::fail(done.error());
    publishOut out{done->Slug, done->Published, {}, {}};
    // Publishing has already happened here. A missing or non-string assign field ends the tool
    // with nothing marked.
    auto assign = ok->form.find("assign");
    if (assign == ok->form.end() || !assign->is_string()) return mcp::Reply<publishOut>{.out = std::move(out)};
    std::string_view names = assign->get_ref<const std::string&>();
    // Splits on commas, and the loop runs while start ≤ size so the last piece is read too.
    // Example: for "ann, bob", the comma at 3 gives "ann" and start becomes 4. Then find misses,
    // comma becomes 8 and " bob" trims to "bob"; start 9 ends the loop. Empty pieces, as from ""
    // or a trailing comma, are skipped.
    for (std::size_t start = 0; start <= names.size();) {
        auto comma = std::min(names.find(',', start), names.size());
        std::string name = trim(names.substr(start, comma - start));
        start = comma + 1;
        if (name.empty()) continue;
        const client::Member* member = nullptr;
        // Usernames match ignoring case. A name with no matching member goes to unknown instead of
        // failing the tool.
        for (const auto& m : members)
            if (base::toLower(m.Username) == base::toLower(name)) {
                member = &m;
                break;
            }
        if (!member) {
            out.unknown.push_back(name);
            continue;
        }
        // A failed mark stops the remaining names, and the error says the lab is already
        // published. Marks made for earlier names stay.
        if (auto st = c.AssignMemberLab(ctx, who->Org, member->UserID, in.slug); !st)
            return base::failf("published, but marking it for {} failed: {}", name, st.error());
        out.assigned_to.push_back(member->Username);
    }
    return mcp::Reply<publishOut>{.out = std::move(out)};
}

// Lists all labs, then the courses, and either call failing fails the whole answer. Titles go
// through data, and each course row carries no third value.
mcp::Outcome<labsOut> mcpTools::labs(const base::Context& ctx, Req, const none&) const {
    auto all = c.AllLabs(ctx);
    if (!all) return base::fail(all.error());
    labsOut out;
    out.note = dataNote;
    for (const auto& l : *all)
        out.labs.push_back({l.Slug, data(l.Title), l.Mode, l.Version, l.Revision, l.Tasks, l.Published});
    auto courses = c.ListCourses(ctx);
    if (!courses) return base::fail(courses.error());
    for (const auto& co : *courses) out.courses.push_back({co.Slug, data(co.Title), std::nullopt});
    return mcp::Reply<labsOut>{.out = std::move(out)};
}

}  // namespace cli

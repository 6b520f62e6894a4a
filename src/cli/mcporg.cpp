// The organisation read tools: classes with their people, assignments,
// progress and live sessions; the organisation's settings, quotas,
// invitations, join links and exam rules; its members, sessions and monthly
// use; and the lookups of classes and members the change tools share.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "cli/mcp.h"

namespace cli {

namespace {

// Checks shown as "done/total": 3 and 5 give "3/5".
std::string passed(std::int64_t done, std::int64_t total) { return fmt::format("{}/{}", done, total); }

// A student's name, unless it is an address: addresses are never shown.
std::string studentName(const std::string& name) { return name.find('@') == std::string::npos ? name : ""; }

}  // namespace

// Matches a class by exact id against the reference as given, or by name ignoring case against the
// trimmed reference. Exactly one match is the answer, and several ask for the id. No match lists
// the names of every class the org returned, so the caller can choose one.
base::Result<client::Class> mcpTools::resolveClass(const base::Context& ctx, std::string_view org,
                                                   std::string_view reference) const {
    auto listed = c.ListClasses(ctx, org);
    if (!listed) return base::fail(listed.error());
    std::string_view name = base::trimSpace(reference);
    std::vector<const client::Class*> matches;
    for (const auto& cls : *listed)
        if (cls.ID == reference || base::equalFold(cls.Name, name)) matches.push_back(&cls);
    if (matches.size() == 1) return *matches[0];
    if (matches.size() > 1)
        return base::failf("{} classes match {}: give its id", matches.size(), base::quote(reference));
    std::vector<std::string> names;
    for (const auto& cls : *listed) names.push_back(cls.Name);
    return base::failf("no class {}; the classes you can see: {}", base::quote(reference), fmt::join(names, ", "));
}

// Looks up each trimmed, non-blank name among the org's members, ignoring case. Unknown names are
// gathered and reported together before the empty check, so a list of only blanks gives "name at
// least one username". A name given twice yields that member twice. On success the list is never
// empty, which lets callers take front().
base::Result<std::vector<client::Member>> mcpTools::resolveMembers(const base::Context& ctx, std::string_view org,
                                                                   const std::vector<std::string>& names) const {
    auto listed = c.ListMembers(ctx, org);
    if (!listed) return base::fail(listed.error());
    std::vector<client::Member> found;
    std::vector<std::string> unknown;
    for (const auto& given : names) {
        std::string_view name = base::trimSpace(given);
        if (name.empty()) continue;
        const client::Member* member = nullptr;
        for (const auto& m : *listed)
            if (base::equalFold(m.Username, name)) {
                member = &m;
                break;
            }
        if (member)
            found.push_back(*member);
        else
            unknown.emplace_back(name);
    }
    if (!unknown.empty()) return base::failf("not members of {}: {}", org, fmt::join(unknown, ", "));
    if (found.empty()) return base::fail("name at least one username");
    return found;
}

// Maps user id to username for the author's org. Any failure returns an empty map rather than an
// error, so session rows then go without a person.
std::map<std::string, std::string> mcpTools::usernames(const base::Context& ctx) const {
    std::map<std::string, std::string> names;
    auto s = author(ctx);
    if (!s) return names;
    auto members = c.ListMembers(ctx, s->Org);
    if (!members) return names;
    for (const auto& m : *members) names[m.UserID] = m.Username;
    return names;
}

// Lists a class's sessions with the state filter sent to the platform. Lab and mode are filtered
// here, and an empty filter matches everything. studentName blanks any name containing '@', and
// the outcome field stays empty.
base::Result<sessionsOut> mcpTools::classSessionRows(const base::Context& ctx, const sessionsIn& in) const {
    auto s = author(ctx);
    if (!s) return base::fail(s.error());
    auto cls = resolveClass(ctx, s->Org, in.cls);
    if (!cls) return base::fail(cls.error());
    auto listed = c.ClassSessions(ctx, s->Org, cls->ID, in.state);
    if (!listed) return base::fail(listed.error());
    sessionsOut out;
    for (const auto& cs : *listed) {
        if ((!in.lab.empty() && cs.Lab != in.lab) || (!in.mode.empty() && cs.Mode != in.mode)) continue;
        out.sessions.push_back({cs.ID, cs.Lab, studentName(cs.StudentName), cs.State, cs.Mode, cs.CreatedAt,
                                passed(cs.ChecksPassed, cs.ChecksTotal), ""});
    }
    return out;
}

// With a class named, the class listing answers. Otherwise up to 100 sessions come from the
// general listing, and more says whether the platform has a further page.
mcp::Outcome<sessionsOut> mcpTools::sessions(const base::Context& ctx, Req, const sessionsIn& in) const {
    if (!in.cls.empty()) {
        auto rows = classSessionRows(ctx, in);
        if (!rows) return base::fail(rows.error());
        return mcp::Reply<sessionsOut>{.out = std::move(*rows)};
    }
    // Any credential the platform takes may list: an API key sees its own.
    auto page = c.ListSessions(ctx, {.State = in.state, .Mode = in.mode, .Lab = in.lab}, {client::WithLimit(100)});
    if (!page) return base::fail(page.error());
    auto names = usernames(ctx);
    sessionsOut out;
    for (const auto& s : page->Items) {
        sessionRow row{s.ID, s.LabSlug, "", s.State, s.Mode, s.CreatedAt, "", ""};
        // The person is filled in only when the session has a student reference that is in the
        // org's member map.
        if (auto n = names.find(s.StudentRef); n != names.end() && !s.StudentRef.empty()) row.person = n->second;
        if (s.Tasks) row.passed = passed(s.Tasks->Passed, s.Tasks->Total);
        if (s.Score) row.outcome = s.Score->Outcome;
        out.sessions.push_back(std::move(row));
    }
    out.more = !page->NextCursor.empty();
    return mcp::Reply<sessionsOut>{.out = std::move(out)};
}

// With a username, answers that one member plus the slugs of the labs marked for them. Without
// one, answers every member and no lab list.
mcp::Outcome<peopleOut> mcpTools::people(const base::Context& ctx, Req, const peopleIn& in) const {
    auto s = author(ctx);
    if (!s) return base::fail(s.error());
    auto row = [](const client::Member& m) { return personRow{m.Username, m.Role, m.JoinedAt, m.LastActiveAt}; };
    peopleOut out;
    if (!in.username.empty()) {
        auto found = resolveMembers(ctx, s->Org, {in.username});
        if (!found) return base::fail(found.error());
        // front() holds because resolveMembers fails rather than return an empty list.
        const client::Member& m = found->front();
        out.people.push_back(row(m));
        auto labs = c.MemberLabs(ctx, s->Org, m.UserID);
        if (!labs) return base::fail(labs.error());
        for (const auto& l : *labs) out.assigned_labs.push_back(l.Slug);
        return mcp::Reply<peopleOut>{.out = std::move(out)};
    }
    auto members = c.ListMembers(ctx, s->Org);
    if (!members) return base::fail(members.error());
    for (const auto& m : *members) out.people.push_back(row(m));
    return mcp::Reply<peopleOut>{.out = std::move(out)};
}

// Passes the month through to the platform and returns its usage unchanged.
mcp::Outcome<client::Usage> mcpTools::usage(const base::Context& ctx, Req, const usageIn& in) const {
    auto s = author(ctx);
    if (!s) return base::fail(s.error());
    auto u = c.Usage(ctx, s->Org, in.month);
    if (!u) return base::fail(u.error());
    return mcp::Reply<client::Usage>{.out = std::move(*u)};
}

// Without a class, lists the org's classes with each name passed through data. With one, it
// resolves the class and then needs the detail, the progress and the live sessions. The first of
// those calls to fail fails the whole answer.
mcp::Outcome<classesOut> mcpTools::classes(const base::Context& ctx, Req, const classIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    classesOut out;
    out.note = dataNote;
    if (in.cls.empty()) {
        auto listed = c.ListClasses(ctx, s->Org);
        if (!listed) return base::fail(listed.error());
        for (auto& cls : *listed) {
            cls.Name = data(cls.Name);
            out.classes.push_back(std::move(cls));
        }
        return mcp::Reply<classesOut>{.out = std::move(out)};
    }
    auto found = resolveClass(ctx, s->Org, in.cls);
    if (!found) return base::fail(found.error());
    auto detail = c.GetClass(ctx, s->Org, found->ID);
    if (!detail) return base::fail(detail.error());
    auto progress = c.GetClassProgress(ctx, s->Org, found->ID);
    if (!progress) return base::fail(progress.error());
    auto live = c.ClassSessions(ctx, s->Org, found->ID, "live");
    if (!live) return base::fail(live.error());

    classView v{detail->ID, data(detail->Name), {}, {}, {}, {}, {}};
    // Progress rows carry user ids. This map, built from the class's people, turns them into
    // usernames, and an id not among those people shows as "".
    std::map<std::string, std::string> byID;
    for (const auto& p : detail->People) {
        v.people.push_back({p.Username, p.Role, p.LastActiveAt});
        byID[p.UserID] = p.Username;
    }
    for (const auto& l : detail->Labs) v.labs.push_back({l.Slug, data(l.Title), l.Published});
    for (const auto& co : detail->Courses) v.courses.push_back({co.Slug, data(co.Title), std::nullopt});
    for (const auto& p : *progress) {
        auto who = byID.find(p.UserID);
        v.progress.push_back(
            {who == byID.end() ? "" : who->second, p.Lab, p.Sessions, p.ChecksPassed, p.ChecksTotal, p.Graded, p.Live});
    }
    for (const auto& cs : *live)
        v.live.push_back(
            {cs.ID, cs.Lab, studentName(cs.StudentName), cs.State, passed(cs.ChecksPassed, cs.ChecksTotal)});
    out.cls = std::move(v);
    return mcp::Reply<classesOut>{.out = std::move(out)};
}

// The five readers each fill one part of out and return a status, so org can call them alike and
// keep going past a refusal.
base::Status mcpTools::orgSettings(const base::Context& ctx, std::string_view org, orgOut& out) const {
    auto d = c.GetOrg(ctx, org);
    if (!d) return base::fail(d.error());
    out.description = data(d->Description);
    out.screen_share = d->ScreenShare;
    return {};
}

base::Status mcpTools::orgQuotas(const base::Context& ctx, std::string_view org, orgOut& out) const {
    auto q = c.Quotas(ctx, org);
    if (!q) return base::fail(q.error());
    out.quotas = std::move(*q);
    return {};
}

base::Status mcpTools::orgInvitations(const base::Context& ctx, std::string_view org, orgOut& out) const {
    auto listed = c.ListInvitations(ctx, org);
    if (!listed) return base::fail(listed.error());
    // Keeps only invitations that are not accepted, not revoked and expire after now. One expiring
    // exactly now is dropped.
    auto now = base::Time::now();
    for (const auto& i : *listed)
        if (!i.AcceptedAt && !i.RevokedAt && i.ExpiresAt > now)
            out.pending_invitations.push_back({i.Email, i.Role, i.ExpiresAt});
    return {};
}

base::Status mcpTools::orgJoinLinks(const base::Context& ctx, std::string_view org, orgOut& out) const {
    auto listed = c.ListJoinLinks(ctx, org);
    if (!listed) return base::fail(listed.error());
    // Keeps a link that is not revoked, has not expired and has used fewer than its maximum. One
    // expiring exactly now is kept, and a link tied to no class shows "".
    auto now = base::Time::now();
    for (const auto& l : *listed)
        if (!l.RevokedAt && !(l.ExpiresAt < now) && l.Uses < l.MaxUses)
            out.live_join_links.push_back({data(l.Label), l.Uses, l.MaxUses, l.ExpiresAt, l.ClassID.value_or("")});
    return {};
}

base::Status mcpTools::orgExamRules(const base::Context& ctx, std::string_view org, orgOut& out) const {
    auto listed = c.ListExamRules(ctx, org);
    if (!listed) return base::fail(listed.error());
    for (const auto& r : *listed) out.exam_rules.push_back({r.LabSlug, r.Attempts, r.OpensAt, r.ClosesAt, r.PassMark});
    return {};
}

mcp::Outcome<orgOut> mcpTools::org(const base::Context& ctx, Req, const none&) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    orgOut out;
    out.note = dataNote;
    out.org = s->Org;
    // Each section the person's role may not read says why, and the rest
    // are still shown.
    using reader = base::Status (mcpTools::*)(const base::Context&, std::string_view, orgOut&) const;
    // std::map visits the sections in key order: exam_rules, invitations, join_links, quotas,
    // settings. Each member pointer is called on this through ->*.
    static const std::map<std::string, reader> sections = {
        {"settings", &mcpTools::orgSettings},       {"quotas", &mcpTools::orgQuotas},
        {"invitations", &mcpTools::orgInvitations}, {"join_links", &mcpTools::orgJoinLinks},
        {"exam_rules", &mcpTools::orgExamRules},
    };
    for (const auto& [name, read] : sections)
        if (auto st = (this->*read)(ctx, s->Org, out); !st) out.refused[name] = st.error().message();
    return mcp::Reply<orgOut>{.out = std::move(out)};
}

// Needs an org author, then the session and its tasks; either call failing fails the answer. Each
// machine shows as its name and state joined by a space.
mcp::Outcome<sessionOut> mcpTools::session(const base::Context& ctx, Req, const sessionIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    auto d = c.GetSession(ctx, in.id);
    if (!d) return base::fail(d.error());
    sessionOut out{std::string(dataNote), d->ID, d->LabSlug, d->Mode, d->State, d->CreatedAt, d->TTLDeadline, {}, {}};
    for (const auto& m : d->Machines) out.machines.push_back(m.Name + " " + m.State);
    auto tasks = c.StudentTasks(ctx, in.id);
    if (!tasks) return base::fail(tasks.error());
    for (const auto& t : tasks->Tasks) out.tasks.push_back({t.ID, data(t.Title), t.State});
    return mcp::Reply<sessionOut>{.out = std::move(out)};
}

}  // namespace cli

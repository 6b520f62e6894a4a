// The preview tools: an agent tries a lab directory in a live session
// before the lab is stored. The directory is pushed as a scratch copy under
// the author's preview slug (so the lab under its own slug is never
// touched), and each author has one preview at a time: starting one ends
// every live session of that slug, whoever started it.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/auth.h"
#include "cli/exec.h"
#include "cli/labpush.h"
#include "cli/mcp.h"
#include "cli/output.h"
#include "cli/session.h"
#include "cli/task.h"
#include "labsdk/client/poll.h"
#include "labsdk/manifest/manifest.h"

namespace cli {

namespace {

using namespace std::chrono_literals;

// How long an earlier preview may take to go once it was told to end.
constexpr base::Duration kEarlierPreviewWait = 120s;
// How long each check's verdict may take.
constexpr base::Duration kCheckWait = 120s;

constexpr std::string_view kNoSlug = "the lab manifest has no slug: line";

const client::APIError* apiError(const base::Error& e) { return base::findError<client::APIError>(e); }

// An agent's number of seconds: the default when it gave none (or less),
// never more than the most.
std::chrono::seconds secondsOr(std::int64_t given, std::int64_t fallback, std::int64_t most) {
    return std::chrono::seconds(given <= 0 ? fallback : std::min(given, most));
}

}  // namespace

base::Result<std::string> mcpTools::withSlug(std::string_view source, std::string_view slug) {
    // Only the part the manifest is read from: a line of the body that
    // begins with "slug:" is text for the student, and rewriting it would
    // push the copy under the lab's own slug.
    auto split = manifest::SplitDocument(source);
    std::string_view front = split ? split->Front : source;
    std::size_t base = static_cast<std::size_t>(front.data() - source.data());
    for (std::size_t at = 0; at < front.size();) {
        std::size_t end = std::min(front.find('\n', at), front.size());
        if (front.substr(at, end - at).starts_with("slug:")) {
            std::string out(source.substr(0, base + at));
            out += "slug: ";
            out += slug;
            out += source.substr(base + end);
            // The copy must name the preview slug, whatever else the line
            // was (a continuation of another key's text, say).
            auto lab = manifest::Parse(out);
            if (!lab) return base::fail(lab.error());
            if (lab->Slug != slug) return base::fail(std::string(kNoSlug));
            return out;
        }
        at = end + 1;
    }
    return base::fail(std::string(kNoSlug));
}

base::Status mcpTools::waitEnded(const base::Context& ctx, const std::string& id) const {
    using Seen = std::optional<client::SessionDetail>;  // empty: the platform no longer knows it
    base::Context wait = ctx.withTimeout(kEarlierPreviewWait);
    std::string last = "live";  // as the listing had it
    auto gone = client::poll<bool, Seen>(
        wait, kEarlierPreviewWait,
        [&]() -> base::Result<Seen> {
            auto d = c.GetSession(wait, id);
            if (d) return Seen(std::move(*d));
            if (const auto* api = apiError(d.error()); api && api->Status == 404) return Seen();
            return base::fail(d.error());
        },
        [&](Seen& d) -> std::optional<client::Waited<bool>> {
            if (!d || isEnded(d->State)) return client::Waited<bool>{true, std::nullopt};
            last = d->State;
            return std::nullopt;
        },
        [](Seen&) {
            return client::Waited<bool>{false, base::Error::make<base::DeadlineExceeded>()};
        });
    if (gone) return {};
    if (wait.done() || gone.err->is<base::DeadlineExceeded>())
        return base::failf("the earlier preview {} is still {}: {}", shortID(id), last, *gone.err);
    return base::fail(*gone.err);
}

base::Status mcpTools::pushPreview(const base::Context& ctx, tasks::Resolved lab, const std::string& slug) const {
    auto source = withSlug(lab.Source, slug);
    if (!source) return base::fail(source.error());
    auto live = c.AllSessions(ctx, {.State = "live", .Lab = slug});
    if (!live) return base::fail(live.error());
    for (const auto& s : *live) {
        if (auto st = c.DeleteSession(ctx, s.ID); !st) return st;
        if (auto st = waitEnded(ctx, s.ID); !st) return st;
    }
    lab.Source = std::move(*source);
    auto stored = upsertLab(ctx, c, {client::WithScratch()}, lab);
    if (!stored) return base::fail(stored.error());
    return {};
}

base::Result<statusOut> mcpTools::status(const base::Context& ctx, const std::string& id) const {
    auto d = c.GetSession(ctx, id);
    if (!d) return base::fail(d.error());
    statusOut out;
    out.note = dataNote;
    out.session_id = id;
    out.state = d->State;
    out.failure_code = d->FailureCode;
    out.failure_reason = data(d->FailureReason);
    if (!isEnded(d->State) && !d->TTLDeadline.isZero()) out.ends_at = d->TTLDeadline;
    for (const auto& m : d->Machines) {
        machineOut row{m.Name, m.State};
        if (m.Init) {
            row.init_done = m.Init->Done;
            row.init_total = m.Init->Total;
        }
        out.machines.push_back(std::move(row));
    }
    for (const auto& r : d->InitRuns)
        out.init_runs.push_back({r.Machine, r.Name, r.State, r.ExitCode, data(r.OutputTail)});
    if (d->State == "ready") {
        auto listed = c.ListTasks(ctx, id);
        if (!listed) return base::fail(listed.error());
        for (const auto& t : listed->Tasks) out.tasks.push_back({t.ID, t.Title, t.State});
    }
    return out;
}

base::Result<mcpTools::currentPreview> mcpTools::preview(const base::Context& ctx) const {
    auto slug = previewSlug(ctx);
    if (!slug) return base::fail(slug.error());
    if (std::string id = started.load(); !id.empty()) {
        auto d = c.GetSession(ctx, id);
        if (!d) return base::fail(d.error());
        return currentPreview{id, d->State};
    }
    // A preview this server did not start: one from the web app, or from
    // an earlier server.
    auto page = c.ListSessions(ctx, {.Lab = *slug}, {client::WithLimit(1)});
    if (!page) return base::fail(page.error());
    if (page->Items.empty()) return base::fail("no preview: start one with preview_start");
    return currentPreview{page->Items.front().ID, page->Items.front().State};
}

base::Result<std::string> mcpTools::readyPreview(const base::Context& ctx) const {
    auto p = preview(ctx);
    if (!p) return base::fail(p.error());
    if (p->state != "ready")
        return base::failf("the preview is {}, not ready: read preview_status, or start it again", p->state);
    return p->id;
}

mcp::Outcome<statusOut> mcpTools::preview_start(const base::Context& ctx, Req, const startIn& in) const {
    auto slug = previewSlug(ctx);
    if (!slug) return base::fail(slug.error());
    auto loaded = tasks::LoadDir(in.dir);
    if (!loaded) return base::fail(loaded.error());
    std::string own = loaded->Lab.Slug;
    if (auto st = pushPreview(ctx, std::move(*loaded), *slug); !st) return base::fail(st.error());
    lab.store(own);

    auto created = c.CreateSession(ctx, *slug);
    started.store(created ? created->ID : "");
    if (!created) {
        const auto* api = apiError(created.error());
        if (!api || api->Status != 429) return base::fail(created.error());
        std::string_view said = api->Message;
        if (said.ends_with('.')) said.remove_suffix(1);
        return base::fail(
            base::Error::wrap(fmt::format("{}. End a running session or preview to free one", said), created.error()));
    }
    const std::string& id = created->ID;
    auto ready = c.WaitReady(ctx, id, secondsOr(in.wait_seconds, 300, 600));
    if (!ready && ctx.done()) return base::fail(*ready.err);
    // A session that failed or is still starting is an answer too: its
    // state and failure say so.
    auto out = status(ctx, id);
    // The session runs whatever happened here: the agent must hear of it.
    if (!out) return base::failf("the preview {} started, but reading it failed: {}", shortID(id), out.error());
    return mcp::Reply<statusOut>{.out = std::move(*out)};
}

mcp::Outcome<statusOut> mcpTools::preview_status(const base::Context& ctx, Req, const none&) const {
    auto p = preview(ctx);
    if (!p) return base::fail(p.error());
    auto out = status(ctx, p->id);
    if (!out) return base::fail(out.error());
    return mcp::Reply<statusOut>{.out = std::move(*out)};
}

mcp::Outcome<execOut> mcpTools::preview_exec(const base::Context& ctx, Req, const execIn& in) const {
    auto id = readyPreview(ctx);
    if (!id) return base::fail(id.error());
    auto st = execCommand(ctx, c, *id, in.machine, secondsOr(in.timeout_seconds, 60, 300), {"sh", "-c", in.command});
    if (!st) return base::fail(st.error());
    if (!st->Result) return base::failf("exec {}: {}", st->State, data(st->Error));
    const client::ExecResult& r = *st->Result;
    auto got = decodeExecOutput(r);
    if (!got) return base::fail(got.error());
    return mcp::Reply<execOut>{.out = {std::string(dataNote), r.ExitCode, r.TimedOut,
                                       r.StdoutTruncated || r.StderrTruncated, data(got->Stdout), data(got->Stderr)}};
}

mcp::Outcome<checksOut> mcpTools::preview_check(const base::Context& ctx, Req, const checkIn& in) const {
    auto id = readyPreview(ctx);
    if (!id) return base::fail(id.error());
    std::vector<std::string> ids;
    if (!in.task.empty()) {
        ids.push_back(in.task);
    } else {
        auto listed = c.ListTasks(ctx, *id);
        if (!listed) return base::fail(listed.error());
        for (const auto& t : listed->Tasks) ids.push_back(t.ID);
    }
    // Every check starts before the first wait, so that they run together.
    for (const auto& task : ids) {
        auto run = c.RunCheck(ctx, *id, task);
        if (run) continue;
        const auto* api = apiError(run.error());
        if (api && api->Code == "already_passed") continue;  // its verdict stands
        if (api && api->Status == 409)
            return base::failf(
                "{}; an exam runs its checks only at submit, so prove them in a preview of a copy with mode: lesson",
                run.error());
        return base::fail(run.error());
    }
    checksOut out;
    out.note = dataNote;
    for (const auto& task : ids) {
        auto o = awaitCheck(ctx, c, *id, task, kCheckWait);
        if (!o) return base::fail(o.error());
        out.checks.push_back({o->Task, o->State, o->LastExit, data(o->LastOutput)});
    }
    return mcp::Reply<checksOut>{.out = std::move(out)};
}

mcp::Outcome<openOut> mcpTools::preview_open(const base::Context& ctx, Req, const openIn& in) const {
    auto id = readyPreview(ctx);
    if (!id) return base::fail(id.error());
    auto d = c.GetSession(ctx, *id);
    if (!d) return base::fail(d.error());
    auto m = std::find_if(d->Machines.begin(), d->Machines.end(), [&](const client::Machine& m) {
        return !m.TerminalURL.empty() && (in.machine.empty() || m.Name == in.machine);
    });
    if (m == d->Machines.end()) {
        if (in.machine.empty()) return base::fail("no machine of the preview has a terminal yet");
        return base::failf("the preview has no machine {} with a terminal", base::quote(in.machine));
    }
    std::string url = m->TerminalURL;
    // Once the lab is stored, the cockpit's bar offers to publish it.
    if (std::string own = lab.load(); !own.empty() && c.GetLab(ctx, own)) url += "#studio=" + own;
    browse(url);
    return mcp::Reply<openOut>{.out = {m->Name}};
}

mcp::Outcome<endOut> mcpTools::preview_end(const base::Context& ctx, Req, const none&) const {
    auto p = preview(ctx);
    if (!p) return base::fail(p.error());
    if (!isEnded(p->state))
        if (auto st = c.DeleteSession(ctx, p->id); !st) return base::fail(st.error());
    return mcp::Reply<endOut>{.out = {p->id}};
}

}  // namespace cli

/*
 * Implements each session command as a pair: an operation that talks to the client and returns a
 * record, and a command whose run lambda resolves its arguments, calls the operation and renders
 * the record as text or JSON. create pushes a manifest's lab and start resolves a catalogue lab.
 * Both then go through launchSession, which creates the session, reports that it is provisioning
 * and waits for ready, timing the whole span. describe, submit and destroy find their session
 * through resolveSession, each with the states it accepts. Flag values live in shared structs
 * captured by the run lambdas, because the flags bind raw pointers into them.
 */
#include "cli/sessioncmd.h"

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/url.h"
#include "cli/api.h"
#include "cli/config.h"
#include "cli/exec.h"
#include "cli/lab.h"
#include "cli/labmanage.h"
#include "cli/labpush.h"
#include "cli/output.h"
#include "cli/root.h"
#include "cli/session.h"
#include "cli/sessionview.h"

namespace cli {

namespace {

// ls shows at most this many ended sessions unless --all is given.
constexpr std::int64_t kEndedShown = 5;

std::string summaryOf(const StartedSession& s, std::string_view token) {
    // Works on a copy, so the name shown in the summary does not overwrite the record's own
    // LabSlug.
    client::SessionDetail d = s.Detail;
    d.LabSlug = s.LabShown;
    return sessionSummary(s.Took, token, d);
}

// Strips every trailing slash, so a base ending in "//" loses both before "/account/exam" is
// appended.
std::string trimSlashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

// Lines when a person reads the text; nothing for -q or -o json.
std::unique_ptr<base::Report> reportFor(std::FILE* out, bool quiet) {
    // Quiet and JSON output both need the stream to carry only the final result, so progress lines
    // are discarded there.
    if (quiet || output == "json") return std::make_unique<base::SilentReport>();
    return std::make_unique<StreamReport>(out);
}

base::Status writeID(std::FILE* out, const StartedSession& s) { return writeOut(out, s.Detail.ID + "\n"); }

}  // namespace

base::Result<StartedSession> launchSession(const base::Context& ctx, const client::Client& c, base::Report& report,
                                           const std::string& slug, const std::vector<client::CreateOption>& opts,
                                           base::Duration timeout) {
    // The clock starts before the create request, so Took covers the create call as well as the
    // wait for ready.
    auto began = base::Clock::now();
    auto created = c.CreateSession(ctx, slug, opts);
    if (!created) return base::fail(created.error());
    // Written only after the create succeeds, since the line needs the new id.
    report.line(fmt::format("session {} provisioning...", shortID(created->ID)));
    auto ready = c.WaitReady(ctx, created->ID, timeout);
    if (!ready) return base::fail(*ready.err);
    // LabShown starts as the slug; createSession and startLab overwrite it with the name they want
    // shown.
    return StartedSession{std::move(ready.value), created->StudentToken, base::Clock::now() - began, slug};
}

base::Result<StartedSession> createSession(const base::Context& ctx, const client::Client& c, base::Report& report,
                                           const SessionCreateArgs& args) {
    auto lab = loadLab(args.file);
    if (!lab) return base::fail(lab.error());
    // The lab is stored before a session is requested; if storing fails, no session is created.
    auto stored = upsertLab(ctx, c, {}, *lab);
    if (!stored) return base::fail(stored.error());
    report.line(fmt::format("lab {} v{}", stored->Slug, stored->Version));
    std::vector<client::CreateOption> opts;
    // Each option is added only when its flag is non-empty, so the defaults leave the create
    // request without it.
    if (!args.idempotencyKey.empty()) opts.push_back(client::WithIdempotencyKey(args.idempotencyKey));
    if (!args.host.empty()) opts.push_back(client::WithHost(args.host));
    auto s = launchSession(ctx, c, report, stored->Slug, opts, args.timeout);
    if (!s) return base::fail(s.error());
    s->LabShown = s->Detail.LabSlug;
    return s;
}

base::Result<StartedSession> startLab(const base::Context& ctx, const client::Client& c, base::Report& report,
                                      const std::string& name, base::Duration timeout, std::string_view webBase) {
    auto slug = resolveLab(ctx, c, name);
    if (!slug) return base::fail(slug.error());
    auto lab = c.GetLab(ctx, *slug);
    if (!lab) return base::fail(lab.error());
    std::string shown = labName(lab->Slug, lab->Owner);
    // An exam is refused after the lab lookup but before any session is created. The message
    // points to the browser page, with the slug query-escaped.
    if (lab->Mode == "exam")
        return base::fail(sentence("{} is an exam. Start it in the browser: {}/account/exam?lab={}", shown,
                                   trimSlashes(webBase), base::queryEscape(*slug)));
    auto s = launchSession(ctx, c, report, *slug, {}, timeout);
    if (!s) return base::fail(s.error());
    s->LabShown = shown;
    return s;
}

SessionListing keepSessions(const std::vector<client::Session>& sessions, bool all) {
    SessionListing l;
    std::int64_t ended = 0;
    for (const auto& s : sessions) {
        // Through short-circuiting, the counter advances only for ended sessions and only without
        // all. Ended sessions counted 0 to 4 are kept, and each later one only raises Hidden. Live
        // sessions are always kept, in the order received; with seven ended sessions, five show
        // and Hidden is 2.
        if (!all && isEnded(s.State) && ended++ >= kEndedShown) {
            l.Hidden++;
            continue;
        }
        l.Sessions.push_back(s);
    }
    return l;
}

base::Result<SessionListing> listSessions(const base::Context& ctx, const client::Client& c, bool all) {
    auto sessions = c.AllSessions(ctx, {});
    if (!sessions) return base::fail(sessions.error());
    return keepSessions(*sessions, all);
}

std::string sessionListText(const SessionListing& l) {
    std::string out = sessionTable(l.Sessions);
    // The footer row is added only when something was hidden.
    if (l.Hidden > 0) out += grid({{{fmt::format("{} more that ended (ruvictl session ls --all)", l.Hidden), "2"}}});
    return out;
}

base::Result<client::SessionDetail> describeSession(const base::Context& ctx, const client::Client& c,
                                                    std::string_view text) {
    // describe and destroy accept any live state, while submit accepts only ready. So with no id
    // given, the sole candidate can differ between them.
    auto id = resolveSession(ctx, c, text, liveStates);
    if (!id) return base::fail(id.error());
    return c.GetSession(ctx, *id);
}

base::Result<SubmittedSession> submitSession(const base::Context& ctx, const client::Client& c, std::string_view text) {
    auto id = resolveSession(ctx, c, text, readyState);
    if (!id) return base::fail(id.error());
    auto sub = c.SubmitExam(ctx, *id);
    if (!sub) return base::fail(sub.error());
    return SubmittedSession{*id, std::move(*sub)};
}

std::string submittedText(const SubmittedSession& s) {
    std::string id = shortID(s.ID);
    return fmt::format("session {} submitted, grading {}  (ruvictl session describe {})\n", id,
                       counted(s.Submission.Questions, "question"), id);
}

base::Result<DestroyedSession> destroySession(const base::Context& ctx, const client::Client& c,
                                              std::string_view text) {
    auto id = resolveSession(ctx, c, text, liveStates);
    if (!id) return base::fail(id.error());
    if (auto st = c.DeleteSession(ctx, *id); !st) return base::fail(st.error());
    return DestroyedSession{*id};
}

namespace {

// A command that acts on one session named by -s or positionally.
struct Selected {
    std::string session;
};

// sel is an out parameter. The flag and the argument rule point into the new Selected, so the
// caller must capture sel in its run lambda to keep that object alive.
std::unique_ptr<command::Command> selectingCmd(std::string use, std::string shortText, int most,
                                               std::shared_ptr<Selected>& sel) {
    auto cmd = std::make_unique<command::Command>(std::move(use), std::move(shortText));
    sel = std::make_shared<Selected>();
    sessionFlag(*cmd, &sel->session);
    // Allows at most `most` positional arguments, and refuses -s together with a positional id.
    cmd->args = exclusiveSession(command::maximumArgs(most), &sel->session);
    cmd->completeArgs = sessionArgument();
    return cmd;
}

std::unique_ptr<command::Command> describeCmd() {
    std::shared_ptr<Selected> sel;
    auto cmd = selectingCmd("describe [session-id]",
                            "Show a session again: its cockpit link, published ports, and how to reach it", 1, sel);
    cmd->aliases = {"status"};
    cmd->run = [sel](command::Command& c, const command::Args& args) {
        // The text form passes no start duration and no token, since an existing session is only
        // shown again.
        return emit(c.out(), describeSession(c.context(), api(), chosenSession(sel->session, args)),
                    [](const client::SessionDetail& d) { return sessionSummary({}, "", d); });
    };
    return cmd;
}

std::unique_ptr<command::Command> submitCmd() {
    std::shared_ptr<Selected> sel;
    auto cmd = selectingCmd("submit [session-id]", "Submit an exam session for grading, once", 1, sel);
    cmd->run = [sel](command::Command& c, const command::Args& args) -> base::Status {
        auto s = submitSession(c.context(), api(), chosenSession(sel->session, args));
        if (!s) return base::fail(s.error());
        // JSON output prints the submission alone, without the session id.
        if (output == "json") return emitJSON(c.out(), base::toJSON(s->Submission));
        return writeOut(c.out(), submittedText(*s));
    };
    return cmd;
}

}  // namespace

std::unique_ptr<command::Command> sessionDestroyCmd(std::string use, bool hidden) {
    std::shared_ptr<Selected> sel;
    auto cmd = selectingCmd(std::move(use), "Tear a session down", 1, sel);
    cmd->hidden = hidden;
    cmd->run = [sel](command::Command& c, const command::Args& args) {
        return emit(c.out(), destroySession(c.context(), api(), chosenSession(sel->session, args)),
                    [](const DestroyedSession& d) { return fmt::format("session {} tearing down\n", shortID(d.ID)); });
    };
    return cmd;
}

std::unique_ptr<command::Command> sessionLsCmd(std::string use, bool hidden) {
    auto cmd =
        std::make_unique<command::Command>(std::move(use), "List sessions: the live ones and the last few that ended");
    cmd->hidden = hidden;
    cmd->args = command::noArgs();
    struct Flags {
        bool all = false, quiet = false;
    };
    auto f = std::make_shared<Flags>();
    cmd->flags().addBool(&f->all, "all", 'a', false, "every session, not just the live ones and the last 5 that ended");
    cmd->flags().addBool(&f->quiet, "quiet", 'q', false, "print session ids only");
    cmd->run = [f](command::Command& c, const command::Args&) -> base::Status {
        auto l = listSessions(c.context(), api(), f->all);
        if (!l) return base::fail(l.error());
        // JSON output takes precedence over --quiet. It lists the kept sessions but not the hidden
        // count.
        if (output == "json") return emitJSON(c.out(), base::toJSON(l->Sessions));
        if (f->quiet) {
            std::string ids;
            for (const auto& s : l->Sessions) ids += s.ID + "\n";
            return writeOut(c.out(), ids);
        }
        return writeOut(c.out(), sessionListText(*l));
    };
    return cmd;
}

std::unique_ptr<command::Command> sessionCreateCmd(std::string use, bool hidden) {
    auto cmd = std::make_unique<command::Command>(std::move(use),
                                                  "Create a session from a manifest and wait until it is ready");
    cmd->hidden = hidden;
    cmd->args = command::arbitraryArgs();
    struct Flags {
        SessionCreateArgs args;
        bool quiet = false;
    };
    auto f = std::make_shared<Flags>();
    auto& fl = cmd->flags();
    fl.addString(&f->args.file, "file", 'f', "lab.yaml", "manifest file");
    fl.addString(&f->args.idempotencyKey, "idempotency-key", 0, "",
                 "repeat this create safely: the same key and manifest return the session the first call made");
    fl.addString(&f->args.host, "host", 0, "", "start on this host (the operator's to choose)");
    fl.addDuration(&f->args.timeout, "timeout", 0, std::chrono::minutes(1), "how long to wait for ready");
    fl.addBool(&f->quiet, "quiet", 'q', false, "print only the session id, once it is ready");
    cmd->run = [f](command::Command& c, const command::Args&) -> base::Status {
        // The interrupt scope's context, not c.context(), is passed on, so the create and the wait
        // run under it until run returns.
        base::InterruptScope interrupt(c.context());
        auto report = reportFor(c.out(), f->quiet);
        auto s = createSession(interrupt.context(), api(), *report, f->args);
        if (!s) return base::fail(s.error());
        // With --quiet only the id is printed, and only once the session is ready.
        if (f->quiet) return writeID(c.out(), *s);
        CreatedSession record;
        // Assigning through the base-class reference copies the detail fields into record. The
        // token is then added, the last field in CreatedSession::fields.
        static_cast<client::SessionDetail&>(record) = s->Detail;
        record.StudentToken = s->StudentToken;
        // The text form shows the student token; start passes an empty one instead.
        return emit(c.out(), record, [&](const CreatedSession&) { return summaryOf(*s, s->StudentToken); });
    };
    return cmd;
}

std::unique_ptr<command::Command> startCmd() {
    auto cmd =
        std::make_unique<command::Command>("start <lab>", "Start a lab from the catalogue and wait until it is ready");
    cmd->args = command::exactArgs(1);
    cmd->completeArgs = labArgument();
    struct Flags {
        base::Duration timeout{};
        bool quiet = false;
    };
    auto f = std::make_shared<Flags>();
    cmd->flags().addDuration(&f->timeout, "timeout", 0, std::chrono::minutes(1), "how long to wait for ready");
    cmd->flags().addBool(&f->quiet, "quiet", 'q', false, "print only the session id, once it is ready");
    cmd->run = [f](command::Command& c, const command::Args& args) -> base::Status {
        base::InterruptScope interrupt(c.context());
        auto report = reportFor(c.out(), f->quiet);
        // The credential's base address is what the exam link is built from.
        auto s = startLab(interrupt.context(), api(), *report, args[0], f->timeout, Credential().Base);
        if (!s) return base::fail(s.error());
        if (f->quiet) return writeID(c.out(), *s);
        return emit(c.out(), s->Detail, [&](const client::SessionDetail&) { return summaryOf(*s, ""); });
    };
    return cmd;
}

std::unique_ptr<command::Command> SessionCmd() {
    auto session = std::make_unique<command::Command>("session", "Create, inspect, and tear down lab sessions");
    session->add(sessionCreateCmd("create", false));
    session->add(sessionLsCmd("ls", false));
    session->add(describeCmd());
    session->add(submitCmd());
    session->add(sessionDestroyCmd("destroy [session-id]", false));
    session->add(execCmd("exec [session-id] -- <command...>", 1));
    return session;
}

}  // namespace cli

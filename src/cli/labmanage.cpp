/*
 * Lab commands that talk to the platform. Each run function fetches through api() and hands the
 * Result with a text builder from here to emit. describe and publish pass a typed name through
 * resolveLab, which checks it against every lab's slug and labName form. public, private and
 * delete send their slug as typed. shortLabNames changes both the names shown and the first table
 * header.
 */
#include "cli/labmanage.h"

#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "cli/api.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cli/root.h"
#include "cli/session.h"

namespace cli {

namespace {

// A non-empty revision is shown as it is. Otherwise the number gets a "v": version 3 shows as
// "v3".
std::string versionText(const client::LabSummary& l) {
    return l.Revision.empty() ? fmt::format("v{}", l.Version) : l.Revision;
}

// An empty owner shows as "-" so that its cell is not blank.
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// The organisations are joined by commas with no spaces, for example "a,b"; an empty list shows as
// "-".
std::string sharedText(const base::List<std::string>& orgs) {
    return orgs.empty() ? "-" : fmt::format("{}", fmt::join(orgs, ","));
}

// RFC 3339 in this machine's time zone, whole seconds.
std::string localRFC3339(const base::Time& t) {
    // Only whole seconds are kept, because the local time is rebuilt from t.unix() with 0 as the
    // second argument.
    std::time_t sec = static_cast<std::time_t>(t.unix());
    std::tm tm{};
    int offset = 0;
    // tm_gmtoff is in seconds east of UTC and is turned into minutes: 7200 gives an offset of 120.
    // If localtime_r fails, the offset stays 0 and the time is shown in UTC.
    if (::localtime_r(&sec, &tm)) offset = static_cast<int>(tm.tm_gmtoff / 60);
    return base::Time::fromUnix(t.unix(), 0, offset).formatRFC3339();
}

using Row = std::vector<gcell>;

}  // namespace

std::string labName(std::string_view slug, std::string_view owner) {
    // With short names off, every lab is shown by its full slug.
    if (!shortLabNames) return std::string(slug);
    // With an owner, only that owner's prefix is removed; "other-web" of owner acme stays
    // "other-web".
    if (!owner.empty()) {
        std::string prefix = std::string(owner) + "-";
        if (slug.starts_with(prefix)) return std::string(slug.substr(prefix.size()));
        return std::string(slug);
    }
    // Labs with no owner lose a leading "ruvi-": "ruvi-linux" becomes "linux".
    if (slug.size() > 4 && slug.starts_with("ruvi-")) return std::string(slug.substr(5));
    return std::string(slug);
}

base::Result<std::string> resolveLab(const base::Context& ctx, const client::Client& c, const std::string& name) {
    auto labs = c.AllLabs(ctx);
    // If the list cannot be fetched, the typed name goes on as a slug and any error surfaces at
    // the next call.
    if (!labs) return name;
    std::vector<std::string> matches;
    for (const auto& l : *labs) {
        // An exact slug returns at once, even if earlier labs matched it as a short name.
        if (l.Slug == name) return name;
        if (labName(l.Slug, l.Owner) == name) matches.push_back(l.Slug);
    }
    // A unique short name becomes its slug; no match passes the name on as typed.
    if (matches.size() == 1) return matches[0];
    if (matches.empty()) return name;
    return base::fail(
        sentence("{} is more than one lab: {}. Use the full slug.", base::quote(name), fmt::join(matches, ", ")));
}

std::string labTable(const base::List<client::LabSummary>& labs) {
    bool shared = false;
    // The SHARED column appears only when at least one lab has a non-null SharedWith. Then every
    // row gets that cell.
    for (const auto& l : labs) shared = shared || !l.SharedWith.isNull();
    Row head{{shortLabNames ? "LAB" : "SLUG"}, {"MODE"}, {"MACHINES"}, {"TASKS"}, {"OWNER"}, {"VERSION"}, {"PUBLIC"}};
    if (shared) head.push_back({"SHARED"});
    std::vector<Row> rows{head};
    for (const auto& l : labs) {
        // The cells follow the header's order.
        Row r{{labName(l.Slug, l.Owner)}, {l.Mode},          {std::to_string(l.Machines.size())},
              {std::to_string(l.Tasks)},  {orDash(l.Owner)}, {versionText(l)},
              {l.Public ? "yes" : "-"}};
        if (shared) r.push_back({sharedText(l.SharedWith)});
        rows.push_back(std::move(r));
    }
    return grid(rows);
}

std::string labDetailText(const client::LabDetail& d) {
    // The first line has its fields separated by two spaces. Public and shared-with are added only
    // when present.
    std::string out = fmt::format("{}  {}  {}  {}  owner {}", d.Slug, d.Mode, versionText(d),
                                  d.Published ? "published" : "draft", orDash(d.Owner));
    if (d.Public) out += "  public";
    if (!d.SharedWith.isNull()) out += "  shared with: " + sharedText(d.SharedWith);
    out += "\nmachines:\n";
    std::vector<Row> machines;
    // The two-space indent is part of the cell's text. The machines header prints even when there
    // are no machines.
    for (const auto& m : d.Machines) machines.push_back({{"  " + m.Name}, {m.Image}});
    out += grid(machines);
    // With no tasks, the whole tasks section is left out.
    if (!d.TasksList.empty()) {
        out += "tasks:\n";
        std::vector<Row> tasks;
        for (const auto& t : d.TasksList) tasks.push_back({{"  " + t.ID}, {t.Title}, {"(" + t.Machine + ")"}});
        out += grid(tasks);
    }
    return out;
}

std::string labStateText(const client::LabDetail& d) {
    // labStateText adds no trailing newline; stateLine adds it for output.
    if (!d.Published) return d.Slug + " is a draft";
    // A published lab should carry its time; say what is known when not.
    if (!d.PublishedAt) return d.Slug + " published";
    return fmt::format("{} published {}", d.Slug, localRFC3339(*d.PublishedAt));
}

base::Result<client::LabDetail> describeLab(const base::Context& ctx, const client::Client& c,
                                            const std::string& name) {
    auto slug = resolveLab(ctx, c, name);
    // A failed resolution, such as an ambiguous name, ends the call before the lab is fetched.
    if (!slug) return base::fail(slug.error());
    return c.GetLab(ctx, *slug);
}

base::Result<client::LabDetail> publishLab(const base::Context& ctx, const client::Client& c, const std::string& name,
                                           bool publish) {
    auto slug = resolveLab(ctx, c, name);
    if (!slug) return base::fail(slug.error());
    // The same resolved slug goes to either publish or unpublish, depending on the flag.
    return publish ? c.PublishLab(ctx, *slug) : c.UnpublishLab(ctx, *slug);
}

std::string labDeletionText(const client::LabDeletion& d) {
    return fmt::format("permanently deleted lab {}\nwith it: {} sessions\n", d.Slug, d.Sessions);
}

namespace {

std::string stateLine(const client::LabDetail& d) { return labStateText(d) + "\n"; }

}  // namespace

// Each run function below only pairs one fetch with one text builder; emit does the output.
base::Status runLabLs(const base::Context& ctx, std::FILE* out) { return emit(out, api().AllLabs(ctx), labTable); }

base::Status runLabDescribe(const base::Context& ctx, std::FILE* out, const std::string& name) {
    return emit(out, describeLab(ctx, api(), name), labDetailText);
}

base::Status runLabPublish(const base::Context& ctx, std::FILE* out, const std::string& name, bool publish) {
    return emit(out, publishLab(ctx, api(), name, publish), stateLine);
}

// These three take the slug exactly as typed, with no resolveLab step.
base::Status runLabPublic(const base::Context& ctx, std::FILE* out, const std::string& slug, bool isPublic) {
    return emit(out, api().SetLabPublic(ctx, slug, isPublic), labDetailText);
}

base::Status runLabDelete(const base::Context& ctx, std::FILE* out, const std::string& slug) {
    return emit(out, api().DeleteLab(ctx, slug), labDeletionText);
}

std::unique_ptr<command::Command> labLsCmd() {
    auto cmd = std::make_unique<command::Command>("ls", "List the labs this token may run");
    cmd->args = command::noArgs();
    cmd->run = [](command::Command& c, const command::Args&) { return runLabLs(c.context(), c.out()); };
    return cmd;
}

std::unique_ptr<command::Command> labDescribeCmd() {
    auto cmd = std::make_unique<command::Command>("describe <lab>", "Show one lab: its machines and its tasks");
    cmd->args = command::exactArgs(1);
    cmd->completeArgs = labArgument();
    cmd->run = [](command::Command& c, const command::Args& args) {
        return runLabDescribe(c.context(), c.out(), args[0]);
    };
    return cmd;
}

std::unique_ptr<command::Command> labPublishCmd(bool publish) {
    auto cmd = std::make_unique<command::Command>(publish ? "publish <lab>" : "unpublish <lab>",
                                                  "Put a lab in the catalog, or take it back out as a draft");
    cmd->args = command::exactArgs(1);
    cmd->completeArgs = labArgument();
    cmd->run = [publish](command::Command& c, const command::Args& args) {
        return runLabPublish(c.context(), c.out(), args[0], publish);
    };
    return cmd;
}

std::vector<std::unique_ptr<command::Command>> labOperatorCmds() {
    std::vector<std::unique_ptr<command::Command>> cmds;
    // One body builds both commands: public first, then private. Each lambda captures its own copy
    // of isPublic.
    for (bool isPublic : {true, false}) {
        auto cmd = std::make_unique<command::Command>(isPublic ? "public <slug>" : "private <slug>",
                                                      "Put a lab on the platform's own site, or take it off");
        cmd->args = command::exactArgs(1);
        cmd->run = [isPublic](command::Command& c, const command::Args& args) {
            return runLabPublic(c.context(), c.out(), args[0], isPublic);
        };
        cmds.push_back(std::move(cmd));
    }
    // delete sets no completeArgs, so its slug gets no completion.
    auto del = std::make_unique<command::Command>(
        "delete <slug>", "Permanently delete a lab, whoever owns it, with every ended session of it and their results");
    del->args = command::exactArgs(1);
    del->run = [](command::Command& c, const command::Args& args) {
        return runLabDelete(c.context(), c.out(), args[0]);
    };
    cmds.push_back(std::move(del));
    return cmds;
}

}  // namespace cli

/*
 * Defines the `image` command group and the text each subcommand prints. `ImageCmd` registers one
 * persistent `--org` string and hands the same shared pointer to every child, so each `run` lambda
 * reads the parsed value only when it executes. Most children resolve the organisation through
 * `authorOrg`, call the platform client from `api()`, and hand the result and a text formatter to
 * `emit`. `image push` instead chains cache lookup, `recheck`, layout reading and an `uploader`
 * run, failing at the first step that errors.
 */
#include "cli/imagecmds.h"

#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/api.h"
#include "cli/buildcheck.h"
#include "cli/config.h"
#include "cli/image.h"
#include "cli/imagepush.h"
#include "cli/output.h"

namespace cli {

namespace {

using Row = std::vector<gcell>;

// Empty optional fields print as "-" so the table columns never collapse.
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// 2026-03-01 10:00:00 in UTC.
std::string dateTimeUTC(const base::Time& t) {
    std::time_t s = static_cast<std::time_t>(t.unix());
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the +1900 and +1; for example, year
    // 126 and month 2 print as 2026-03.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace

base::Result<std::string> authorOrg(const base::Context& ctx, const std::string& orgFlag) {
    // An explicit `--org` always wins and needs no credential lookup.
    if (!orgFlag.empty()) return orgFlag;
    Cred cred = Credential();
    // Only a signed-in session can name its organisation, so any other credential kind needs
    // `--org`.
    if (cred.Kind != "session") return base::fail("--org is required when RUVI_TOKEN is set");
    // The session's organisation is fetched from the platform on every call rather than read from
    // local state.
    auto cs = client::New(cred.Base, cred.Token).GetCLISession(ctx, cred.ID);
    if (!cs) return base::fail(cs.error());
    return cs->Org;
}

std::string imageState(const client::OrgImage& i) {
    // Rejection is checked first, so an image that is both rejected and due for rebuild shows
    // "rejected".
    if (i.Rejected) return "rejected";
    if (i.RebuildRequired) return "rebuild required";
    return "ready";
}

std::string orgImagesText(const client::OrgImages& imgs) {
    // The first row is the header; `grid` aligns the columns across it and every image row.
    std::vector<Row> rows{{{"NAME"}, {"TAG"}, {"DIGEST"}, {"SIZE"}, {"YOURS"}, {"BASE"}, {"STATE"}}};
    for (const auto& i : imgs.Images)
        rows.push_back({{i.Name},
                        {i.Tag},
                        {imagestore::shortHex(i.Digest)},
                        {gibString(i.SizeBytes)},
                        {gibString(i.OwnBytes)},
                        {orDash(i.Base)},
                        {imageState(i)}});
    // The quota and daily-push lines follow the table even when there are no images, so limits are
    // always visible.
    return grid(rows) + fmt::format("quota: {} of {} images, {} of {}\ntoday: {} of {} pushes, {} of {}\n",
                                    imgs.Quota.Count, imgs.Quota.CountLimit, gibString(imgs.Quota.OwnBytes),
                                    gibString(imgs.Quota.BytesLimit), imgs.Today.Pushes, imgs.Today.PushesLimit,
                                    gibString(imgs.Today.Bytes), gibString(imgs.Today.BytesLimit));
}

std::string pushLedgerText(const client::PushLedger& l) {
    std::vector<Row> rows{{{"PUSH"}, {"IMAGE"}, {"STATE"}, {"CODE"}, {"STEP"}, {"SIZE"}, {"BY"}, {"STARTED"}}};
    for (const auto& p : l.Pushes)
        rows.push_back({{p.ID},
                        {p.Name + ":" + p.Tag},
                        {p.State},
                        {orDash(p.Code)},
                        {orDash(p.FailedStep)},
                        {gibString(p.DeclaredBytes)},
                        {orDash(p.PushedBy)},
                        {p.CreatedAt ? dateTimeUTC(*p.CreatedAt) : "-"}});
    // The refusals block is appended only when the ledger holds some, one line per day, code and
    // count.
    std::string out = grid(rows);
    if (!l.Refusals.empty()) {
        out += "refused:\n";
        for (const auto& r : l.Refusals) out += fmt::format("  {} {} {}\n", r.Day, r.Code, r.Count);
    }
    return out;
}

std::string pushText(const client::Push& p) {
    std::string out = fmt::format("push {}: {}/{}:{} {}, {}\n", p.ID, p.Org, p.Name, p.Tag,
                                  imagestore::shortHex(p.ManifestDigest), p.State);
    if (!p.Code.empty()) {
        // The failure line appears only for a push that carries a code; `FailedStep` is quoted so
        // an empty step stays visible.
        out += fmt::format("code {}, step {}", p.Code, base::quote(p.FailedStep));
        if (!p.Detail.empty()) out += ": " + p.Detail;
        out += "\n";
    }
    // Pushes without a creation time omit the whole "started" line rather than printing dashes.
    if (p.CreatedAt)
        out += fmt::format("started {} UTC by {} with {}, {} declared\n", dateTimeUTC(*p.CreatedAt), orDash(p.PushedBy),
                           orDash(p.Client), gibString(p.DeclaredBytes));
    std::vector<Row> rows{{{"BLOB"}, {"SIZE"}, {"STATE"}, {"PARTS"}}};
    for (const auto& b : p.Blobs)
        rows.push_back({{imagestore::shortHex(b.Digest)},
                        {gibString(b.Size)},
                        {b.State},
                        {b.Parts > 1 ? fmt::format("{} of {}", b.PartsDone.size(), b.Parts) : "-"}});
    return out + grid(rows);
}

base::Result<std::string> removeImage(const base::Context& ctx, const client::Client& c, const std::string& org,
                                      const std::string& ref) {
    // The split is at the first colon, so "base:1:rc" gives the name "base" and the tag "1:rc".
    auto colon = ref.find(':');
    if (colon == std::string::npos) return base::failf("image must be name:tag, got {}", base::quote(ref));
    std::string name = ref.substr(0, colon), tag = ref.substr(colon + 1);
    // Only this organisation's own prefix is stripped: with org "acme", "acme/base:1" deletes
    // "base", while "other/base:1" keeps the full name.
    if (name.starts_with(org + "/")) name = name.substr(org.size() + 1);
    if (auto st = c.DeleteOrgImage(ctx, org, name, tag); !st) return base::fail(st.error());
    return fmt::format("{}/{}:{}", org, name, tag);
}

std::unique_ptr<command::Command> imageLsCmd(std::shared_ptr<const std::string> orgFlag) {
    auto cmd =
        std::make_unique<command::Command>("ls", "List your organisation's images, its quota and today's pushes");
    cmd->args = command::noArgs();
    // The flag's storage lives in a shared pointer captured by `run`, so it outlives this function
    // and is filled before `run` executes.
    auto platform = std::make_shared<bool>(false);
    cmd->flags().addBool(platform.get(), "platform", 0, false, "list the platform's image names instead");
    cmd->run = [platform, orgFlag](command::Command& c, const command::Args&) -> base::Status {
        auto ctx = c.context();
        if (*platform) {
            auto names = api().ImageNames(ctx);
            if (!names) return base::fail(names.error());
            base::List<std::string> shown = base::List<std::string>::emptyList();
            for (const auto& n : *names)
                if (n.find('/') == std::string::npos) shown.push_back(n);
            return emit(c.out(), shown, [](const base::List<std::string>& l) {
                std::string out;
                for (const auto& n : l) out += n + "\n";
                return out;
            });
        }
        // Without `--platform`, the organisation is resolved only after the flag check, so listing
        // platform names needs no organisation.
        auto org = authorOrg(ctx, *orgFlag);
        if (!org) return base::fail(org.error());
        return emit(c.out(), api().OrgImages(ctx, *org), orgImagesText);
    };
    return cmd;
}

std::unique_ptr<command::Command> imageRmCmd(std::shared_ptr<const std::string> orgFlag) {
    auto cmd = std::make_unique<command::Command>("rm <name>:<tag>", "Delete one of your organisation's images");
    cmd->args = command::exactArgs(1);
    cmd->run = [orgFlag](command::Command& c, const command::Args& args) -> base::Status {
        auto ctx = c.context();
        auto org = authorOrg(ctx, *orgFlag);
        if (!org) return base::fail(org.error());
        auto deleted = removeImage(ctx, api(), *org, args[0]);
        if (!deleted) return base::fail(deleted.error());
        return writeOut(c.out(), "deleted " + *deleted + "\n");
    };
    return cmd;
}

std::unique_ptr<command::Command> imagePushesCmd(std::shared_ptr<const std::string> orgFlag) {
    auto cmd = std::make_unique<command::Command>("pushes [p_…]",
                                                  "List your organisation's pushes of the last 30 days, or show one");
    cmd->args = command::maximumArgs(1);
    cmd->run = [orgFlag](command::Command& c, const command::Args& args) -> base::Status {
        auto ctx = c.context();
        // A push ID is looked up directly and needs no organisation; only the ledger listing calls
        // `authorOrg`.
        if (!args.empty()) return emit(c.out(), api().GetPush(ctx, args[0]), pushText);
        auto org = authorOrg(ctx, *orgFlag);
        if (!org) return base::fail(org.error());
        return emit(c.out(), api().OrgPushes(ctx, *org), pushLedgerText);
    };
    return cmd;
}

std::unique_ptr<command::Command> imagePushCmd(std::shared_ptr<const std::string> orgFlag) {
    auto cmd = std::make_unique<command::Command>("push", "Push the last build of an image to your organisation");
    cmd->args = command::noArgs();
    struct Flags {
        std::string name, tag;
        bool debug = false, restart = false;
    };
    auto f = std::make_shared<Flags>();
    cmd->flags().addString(&f->name, "name", 0, "", "the image's name (default: the last build)");
    cmd->flags().addString(&f->tag, "tag", 0, "", "the image's tag (default: the last build's)");
    cmd->flags().addBool(&f->debug, "debug", 0, false, "print every step, HTTP status and object store code to stderr");
    cmd->flags().addBool(&f->restart, "restart", 0, false, "abort this build's unfinished push and start over");
    cmd->run = [orgFlag, f](command::Command& c, const command::Args&) -> base::Status {
        auto ctx = c.context();
        // The steps run in order, and any failure ends the command before the upload starts: the
        // organisation, the cached last build (optionally chosen by `--name` and `--tag`), a
        // `recheck` of the build, then the state directory.
        auto org = authorOrg(ctx, *orgFlag);
        if (!org) return base::fail(org.error());
        auto cache = cacheDir();
        if (!cache) return base::fail(cache.error());
        auto b = lastBuild(*cache, f->name, f->tag);
        if (!b) return base::fail(b.error());
        StreamReport notes(c.err());
        if (auto st = recheck(ctx, *b, registryHost(), notes); !st) return st;
        auto dir = stateDir();
        if (!dir) return base::fail(dir.error());
        auto desc = imagestore::Descriptor::fromJSON(b->manifest.value);
        if (!desc) return base::failf("reading the build record: {}", desc.error());
        // The job takes its manifest and blobs from the build's layout, while the organisation,
        // name and tag come from the command and the build record.
        auto job = layoutJob(b->layoutDir(), *desc);
        if (!job) return base::fail(job.error());
        job->org = *org;
        job->name = b->name;
        job->tag = b->tag;
        StreamReport report(c.out(), c.err());
        uploader up(api(), {.dir = *dir, .restart = f->restart, .debug = f->debug ? c.err() : nullptr}, report);
        auto img = up.run(ctx, *job);
        if (!img) return base::fail(img.error());
        std::string ref = fmt::format("{}/{}:{}", job->org, job->name, job->tag);
        // The platform's digest is shown when it returns one; otherwise the local manifest digest
        // from `job->digest()` is printed.
        return writeOut(c.out(),
                        fmt::format("ready: {} {}  use image: {}\n", ref,
                                    imagestore::shortHex(img->Digest.empty() ? job->digest() : img->Digest), ref));
    };
    return cmd;
}

std::unique_ptr<command::Command> ImageCmd() {
    auto image = std::make_unique<command::Command>("image", "Build, push and list your organisation's machine images");
    // A single string is shared by every child, so a `--org` given to any image subcommand reaches
    // all of their `run` lambdas.
    auto org = std::make_shared<std::string>();
    image->persistentFlags().addString(org.get(), "org", 0, "", "the organisation (default: the signed-in one)");
    image->add(imagePushCmd(org));
    image->add(imageLsCmd(org));
    image->add(imageRmCmd(org));
    image->add(imagePushesCmd(org));
    return image;
}

}  // namespace cli

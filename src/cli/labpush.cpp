/*
 * Implements `lab push` and the lab upsert it is built on. runLabPush calls prepareLabPush, which
 * loads the lab file and lists its files folder. It then sends the lab through upsertLab with any
 * share and owner options, prints the version line, init scripts and notices, and finally syncs
 * the files folder under the slug the platform returned. upsertLab sends the overview, assets and
 * init scripts before the caller's extra options, and marshalTasks turns the task list into the
 * JSON it uploads. The order is fixed: nothing is sent until the lab and its files both load, and
 * no file is synced until the upsert has succeeded and its text is written.
 */
#include "cli/labpush.h"

#include <fmt/format.h>

#include "cli/api.h"
#include "cli/files.h"
#include "cli/lab.h"
#include "cli/output.h"

namespace cli {

namespace {

// "a,b" is [a b]; nothing at all is the empty list, which still shares.
std::vector<std::string> splitCommas(const std::string& s) {
    // Empty pieces are kept: "a,,b" gives [a, "", b] and "a," gives [a, ""]. Only a wholly empty
    // input gives the empty list.
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        auto i = s.find(',', start);
        // On the last piece i is npos, so i - start wraps to a huge count and substr takes the
        // rest of the string.
        out.push_back(s.substr(start, i - start));
        if (i == std::string::npos) return out;
        start = i + 1;
    }
}

}  // namespace

base::Result<std::string> marshalTasks(const std::vector<tasks::Task>& tasks) {
    // An empty task list sends an empty string, not "[]".
    if (tasks.empty()) return std::string();
    return base::encodeJSON(base::toJSON(tasks));
}

base::Result<client::LabVersion> upsertLab(const base::Context& ctx, const client::Client& c,
                                           const std::vector<client::UpsertOption>& extra, const tasks::Resolved& lab) {
    auto tasksJSON = marshalTasks(lab.Tasks);
    if (!tasksJSON) return base::fail(tasksJSON.error());
    std::vector<client::UpsertOption> opts{client::WithOverview(lab.Overview), client::WithAssets(lab.Assets),
                                           client::WithInitScripts(lab.InitScripts)};
    // The caller's options go after the three built from the lab.
    opts.insert(opts.end(), extra.begin(), extra.end());
    return c.UpsertLab(ctx, lab.Source, *tasksJSON, opts);
}

base::Result<LabToPush> prepareLabPush(base::Report& report, const std::string& file) {
    auto lab = loadLab(file);
    if (!lab) return base::fail(lab.error());
    // The files folder is looked at before anything is sent, so that a bad
    // name stops the push whole.
    auto files = localLabFiles(report, labDirOf(file));
    if (!files) return base::fail(files.error());
    return LabToPush{std::move(*lab), std::move(*files)};
}

std::string pushedText(const client::LabVersion& v, const tasks::Resolved& lab) {
    return fmt::format("lab {} v{}\n", v.Slug, v.Version) + initScriptsText(lab) + noticesText(lab);
}

base::Status runLabPush(const base::Context& ctx, std::FILE* out, std::FILE* err, const LabPushArgs& args) {
    StreamReport report(out, err);
    auto push = prepareLabPush(report, args.file);
    if (!push) return base::fail(push.error());
    std::vector<client::UpsertOption> opts;
    // shareSet comes from flagChanged, so `--share ""` sends an empty list while leaving the flag
    // out sends no sharing option at all.
    if (args.shareSet) opts.push_back(client::WithSharedWith(splitCommas(args.share)));
    if (!args.owner.empty()) opts.push_back(client::WithOwner(args.owner));
    auto c = api();
    auto stored = upsertLab(ctx, c, opts, push->lab);
    if (!stored) return base::fail(stored.error());
    // A failed write stops the command before any file sync.
    if (auto st = writeOut(out, pushedText(*stored, push->lab)); !st) return st;
    // A lab without a files folder is finished once the version is stored.
    if (!push->files.dir) return {};
    // Syncs under the slug the platform stored, not one read locally.
    return syncLabFiles(ctx, report, c, stored->Slug, *push->files.dir, push->files.names);
}

std::unique_ptr<command::Command> labPushCmd(bool owner, bool share) {
    auto cmd = std::make_unique<command::Command>(
        "push", "Validate a lab directory and publish it, without starting a session");
    cmd->args = command::noArgs();
    // Shared so that the flag bindings, which hold pointers into this struct, stay valid for as
    // long as the run closure lives.
    auto args = std::make_shared<LabPushArgs>();
    cmd->flags().addString(&args->file, "file", 'f', "lab.yaml", "manifest file");
    if (share)
        cmd->flags().addString(&args->share, "share", 0, "",
                               "comma-separated organisations a platform lab is shared with; operator token only");
    if (owner)
        cmd->flags().addString(&args->owner, "owner", 0, "",
                               "organisation the lab belongs to, for the platform's own content; operator token only");
    cmd->run = [args](command::Command& c, const command::Args&) {
        // Copied per run, so setting shareSet never changes the struct the flags write into.
        LabPushArgs a = *args;
        a.shareSet = c.flagChanged("share");
        return runLabPush(c.context(), c.out(), c.err(), a);
    };
    return cmd;
}

}  // namespace cli

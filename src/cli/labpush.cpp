#include "cli/labpush.h"

#include <fmt/format.h>

#include "cli/api.h"
#include "cli/files.h"
#include "cli/lab.h"

namespace cli {

namespace {

// "a,b" is [a b]; nothing at all is the empty list, which still shares.
std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        auto i = s.find(',', start);
        out.push_back(s.substr(start, i - start));
        if (i == std::string::npos) return out;
        start = i + 1;
    }
}

}  // namespace

base::Result<std::string> marshalTasks(const std::vector<tasks::Task>& tasks) {
    if (tasks.empty()) return std::string();
    return base::encodeJSON(base::toJSON(tasks));
}

base::Result<client::LabVersion> upsertLab(const base::Context& ctx, const client::Client& c,
                                           const std::vector<client::UpsertOption>& extra, const tasks::Resolved& lab) {
    auto tasksJSON = marshalTasks(lab.Tasks);
    if (!tasksJSON) return base::fail(tasksJSON.error());
    std::vector<client::Asset> assets;
    for (const auto& a : lab.Assets) assets.push_back({a.Name, a.Bytes.str()});
    std::vector<client::InitScript> scripts;
    for (const auto& s : lab.InitScripts) scripts.push_back({s.Name, s.Machine, s.TimeoutSeconds, s.Body});
    std::vector<client::UpsertOption> opts{client::WithOverview(lab.Overview), client::WithAssets(std::move(assets)),
                                           client::WithInitScripts(std::move(scripts))};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return c.UpsertLab(ctx, lab.Source, *tasksJSON, opts);
}

base::Status runLabPush(const base::Context& ctx, std::FILE* out, std::FILE* err, const LabPushArgs& args) {
    auto lab = loadLab(args.file);
    if (!lab) return base::fail(lab.error());
    // The files folder is looked at before anything is sent, so that a bad
    // name stops the push whole.
    auto files = localLabFiles(out, labDirOf(args.file));
    if (!files) return base::fail(files.error());

    std::vector<client::UpsertOption> opts;
    if (args.shareSet) opts.push_back(client::WithSharedWith(splitCommas(args.share)));
    if (!args.owner.empty()) opts.push_back(client::WithOwner(args.owner));
    auto c = api();
    auto stored = upsertLab(ctx, c, opts, *lab);
    if (!stored) return base::fail(stored.error());
    fmt::print(out, "lab {} v{}\n", stored->Slug, stored->Version);
    printInitScripts(out, *lab);
    printNotices(out, *lab);
    if (!files->dir) return {};
    std::fflush(out);
    return syncLabFiles(ctx, {out, err}, c, stored->Slug, *files->dir, files->names);
}

std::unique_ptr<command::Command> labPushCmd(bool owner, bool share) {
    auto cmd = std::make_unique<command::Command>(
        "push", "Validate a lab directory and publish it, without starting a session");
    cmd->args = command::noArgs();
    auto args = std::make_shared<LabPushArgs>();
    cmd->flags().addString(&args->file, "file", 'f', "lab.yaml", "manifest file");
    if (share)
        cmd->flags().addString(&args->share, "share", 0, "",
                               "comma-separated organisations a platform lab is shared with; operator token only");
    if (owner)
        cmd->flags().addString(&args->owner, "owner", 0, "",
                               "organisation the lab belongs to, for the platform's own content; operator token only");
    cmd->run = [args](command::Command& c, const command::Args&) {
        LabPushArgs a = *args;
        a.shareSet = c.flagChanged("share");
        return runLabPush(c.context(), c.out(), c.err(), a);
    };
    return cmd;
}

}  // namespace cli

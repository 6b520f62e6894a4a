#include "cli/lab.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/confined.h"
#include "base/duration.h"
#include "base/quote.h"
#include "cli/labmanage.h"
#include "cli/labnew.h"
#include "cli/labpush.h"
#include "cli/root.h"

namespace cli {

// Everything up to the last slash, cleaned; "." when there is none.
std::string labDirOf(const std::string& file) {
    auto i = file.rfind('/');
    return base::cleanPath(i == std::string::npos ? std::string_view{} : std::string_view(file).substr(0, i + 1));
}

std::unique_ptr<command::Command> LabCmd(bool owner, bool share, bool isPublic) {
    auto lab = std::make_unique<command::Command>("lab", "Work with lab manifests");
    // Help lists them in this order: validate, new, script, ls, describe,
    // push, publish, unpublish, reference, files.
    lab->add(labValidateCmd("validate", false));
    lab->add(labNewCmd());
    lab->add(labScriptCmd());
    // The platform side: ls, describe, push, publish, unpublish.
    lab->add(labLsCmd());
    lab->add(labDescribeCmd());
    lab->add(labPushCmd(owner, share));
    lab->add(labPublishCmd(true));
    lab->add(labPublishCmd(false));
    lab->add(labReferenceCmd());
    if (isPublic) lab->add(labOperatorCmds());
    return lab;
}

std::unique_ptr<command::Command> labValidateCmd(std::string use, bool hidden) {
    auto cmd = std::make_unique<command::Command>(std::move(use),
                                                  "Validate a lab manifest locally (same code path as the server)");
    cmd->hidden = hidden;
    cmd->annotations.emplace(noSignIn, "");
    cmd->args = command::arbitraryArgs();
    auto file = std::make_shared<std::string>();
    cmd->flags().addString(file.get(), "file", 'f', "lab.yaml", "manifest file");
    cmd->run = [file](command::Command& c, const command::Args&) { return runLabValidate(c.out(), *file); };
    return cmd;
}

base::Result<tasks::Resolved> loadLab(const std::string& file) { return tasks::LoadDir(labDirOf(file)); }

base::Status runLabValidate(std::FILE* out, const std::string& file) {
    auto r = loadLab(file);
    if (!r) return base::fail(r.error());
    fmt::print(out, "ok: {} ({} machine(s), {} task(s), ttl {})\n", r->Lab.Slug, r->Lab.Machines.size(),
               r->Tasks.size(), base::formatDuration(r->Lab.TTL));
    printAddressing(out, r->Lab);
    printDeclarations(out, *r);
    printInitScripts(out, *r);
    printNotices(out, *r);
    return {};
}

void printAddressing(std::FILE* out, const manifest::Lab& lab) {
    if (lab.Networks.empty()) return;
    bool shorthand = lab.Networks.size() == 1 && lab.Networks[0].Name == "default";
    for (const auto& n : lab.Networks) {
        std::string extra;
        if (!n.Joins.empty()) extra += ", joins " + fmt::format("{}", fmt::join(n.Joins, " "));
        if (n.NoInternet) extra += ", no internet";
        if (shorthand)
            fmt::print(out, "network {}, gateway {}\n", n.Subnet, n.Gateway);
        else if (n.Private)
            fmt::print(out, "network {} {}, private{}\n", n.Name, n.Subnet, extra);
        else
            fmt::print(out, "network {} {}, gateway {}{}\n", n.Name, n.Subnet, n.Gateway, extra);
    }
    std::size_t width = 0;
    for (const auto& m : lab.Machines) width = std::max(width, m.Name.size());
    for (const auto& m : lab.Machines) {
        for (std::size_t i = 0; i < m.Interfaces.size(); i++) {
            const auto& iface = m.Interfaces[i];
            if (shorthand)
                fmt::print(out, "  {:<{}}  {}\n", m.Name, width, iface.Address);
            else
                fmt::print(out, "  {:<{}}  eth{} {} {}\n", m.Name, width, i, iface.Network, iface.Address);
        }
    }
}

void printDeclarations(std::FILE* out, const tasks::Resolved& r) {
    auto count = [&](auto pred) { return std::count_if(r.Tasks.begin(), r.Tasks.end(), pred); };
    auto conditions = count([](const tasks::Task& t) { return !t.PassesWhen.empty(); });
    auto completed = count([](const tasks::Task& t) { return !t.CompletedText.empty(); });
    if (!r.Overview.empty()) fmt::print(out, "overview: {} bytes\n", r.Overview.size());
    if (!r.Lab.Commands.empty()) fmt::print(out, "commands: {}\n", r.Lab.Commands.size());
    if (conditions) fmt::print(out, "conditions: {} of {} tasks\n", conditions, r.Tasks.size());
    if (int n = tasks::CountNotes(r.Segments)) fmt::print(out, "notes: {}\n", n);
    if (int n = tasks::CountFolds(r.Segments)) fmt::print(out, "folds: {}\n", n);
    if (completed) fmt::print(out, "completed texts: {} of {} tasks\n", completed, r.Tasks.size());
}

void printInitScripts(std::FILE* out, const tasks::Resolved& r) {
    for (const auto& s : r.InitScripts)
        fmt::print(out, "init script: scripts/{} on {}, timeout {}s\n", s.Name, s.Machine, s.TimeoutSeconds);
}

void printNotices(std::FILE* out, const tasks::Resolved& r) {
    // Notices name files of the lab, which may hold any bytes.
    for (const auto& n : tasks::Ignored(r)) fmt::print(out, "{}\n", base::escapeControls(n));
    for (const auto& n : r.Notices) fmt::print(out, "{}\n", base::escapeControls(n));
}

}  // namespace cli

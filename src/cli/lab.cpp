/*
 * Builds the `lab` command group and the text that `lab validate` prints. A -f path is cut down to
 * its directory, and tasks::LoadDir loads that directory. validateReport then joins an ok line
 * with the addressing, declarations, init-script and notice sections; a section that has nothing
 * to show adds nothing. The children are added in a fixed order, and the operator commands join
 * only when isPublic is set.
 */
#include "cli/lab.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/confined.h"
#include "base/duration.h"
#include "base/quote.h"
#include "cli/files.h"
#include "cli/labmanage.h"
#include "cli/labnew.h"
#include "cli/labpush.h"
#include "cli/output.h"
#include "cli/root.h"

namespace cli {

// Only the directory part reaches the loader. The file named by -f is never opened here, so two
// file names in the same folder load the same lab.
std::string labDirOf(const std::string& file) { return base::dirName(file); }

std::unique_ptr<command::Command> LabCmd(bool owner, bool share, bool isPublic) {
    auto lab = std::make_unique<command::Command>("lab", "Work with lab manifests");
    // Help lists them in the order they are added.
    lab->add(labValidateCmd("validate", false));
    lab->add(labNewCmd());
    lab->add(labScriptCmd());
    lab->add(labLsCmd());
    lab->add(labDescribeCmd());
    // owner and share only reach push; no other child takes them.
    lab->add(labPushCmd(owner, share));
    // One builder makes both children: true gives publish and false gives unpublish, in that order
    // in help.
    lab->add(labPublishCmd(true));
    lab->add(labPublishCmd(false));
    lab->add(labReferenceCmd());
    lab->add(labFilesCmd());
    // Without isPublic, the author CLI has no public, private or delete at all.
    if (isPublic) lab->add(labOperatorCmds());
    return lab;
}

std::unique_ptr<command::Command> labValidateCmd(std::string use, bool hidden) {
    auto cmd = std::make_unique<command::Command>(std::move(use),
                                                  "Validate a lab manifest locally (same code path as the server)");
    cmd->hidden = hidden;
    // Validation reads only local files, so the command is marked as needing no sign-in.
    cmd->annotations.emplace(noSignIn, "");
    // Positional arguments are accepted, but run ignores them; only the -f flag chooses the lab.
    cmd->args = command::arbitraryArgs();
    // The flag's storage is held by a shared_ptr so that the run lambda keeps it alive after this
    // function returns.
    auto file = std::make_shared<std::string>();
    cmd->flags().addString(file.get(), "file", 'f', "lab.yaml", "manifest file");
    cmd->run = [file](command::Command& c, const command::Args&) { return runLabValidate(c.out(), *file); };
    return cmd;
}

base::Result<tasks::Resolved> loadLab(const std::string& file) { return tasks::LoadDir(labDirOf(file)); }

std::string validateReport(const tasks::Resolved& r) {
    // The counts come straight from the resolved lab: machines from the manifest and tasks after
    // resolution. Each section below ends its own lines with "\n".
    std::string out = fmt::format("ok: {} ({} machine(s), {} task(s), ttl {})\n", r.Lab.Slug, r.Lab.Machines.size(),
                                  r.Tasks.size(), base::formatDuration(r.Lab.TTL));
    out += addressingText(r.Lab);
    out += declarationsText(r);
    out += initScriptsText(r);
    out += noticesText(r);
    return out;
}

base::Status runLabValidate(std::FILE* out, const std::string& file) {
    auto r = loadLab(file);
    if (!r) return base::fail(r.error());
    return writeOut(out, validateReport(*r));
}

std::string addressingText(const manifest::Lab& lab) {
    std::string out;
    auto to = std::back_inserter(out);
    // With no networks the machine addresses are skipped too, because that listing sits below this
    // return.
    if (lab.Networks.empty()) return out;
    // A single network named "default" is printed in a shorter form: no network name on its line
    // and no eth index on each address.
    bool shorthand = lab.Networks.size() == 1 && lab.Networks[0].Name == "default";
    for (const auto& n : lab.Networks) {
        std::string extra;
        if (!n.Joins.empty()) extra += ", joins " + fmt::format("{}", fmt::join(n.Joins, " "));
        if (n.NoInternet) extra += ", no internet";
        // Shorthand is tested first, so it wins over private. A private network's line shows no
        // gateway.
        if (shorthand)
            fmt::format_to(to, "network {}, gateway {}\n", n.Subnet, n.Gateway);
        else if (n.Private)
            fmt::format_to(to, "network {} {}, private{}\n", n.Name, n.Subnet, extra);
        else
            fmt::format_to(to, "network {} {}, gateway {}{}\n", n.Name, n.Subnet, n.Gateway, extra);
    }
    // The widest machine name sets the padding of the name column; with names "a" and "web", "a"
    // is padded to three characters.
    std::size_t width = 0;
    for (const auto& m : lab.Machines) width = std::max(width, m.Name.size());
    for (const auto& m : lab.Machines) {
        // The interface's position becomes its eth number: the second interface of a machine
        // prints as eth1.
        for (std::size_t i = 0; i < m.Interfaces.size(); i++) {
            const auto& iface = m.Interfaces[i];
            if (shorthand)
                fmt::format_to(to, "  {:<{}}  {}\n", m.Name, width, iface.Address);
            else
                fmt::format_to(to, "  {:<{}}  eth{} {} {}\n", m.Name, width, i, iface.Network, iface.Address);
        }
    }
    return out;
}

std::string declarationsText(const tasks::Resolved& r) {
    std::string out;
    auto to = std::back_inserter(out);
    // count_if over every resolved task; the predicate decides what is counted.
    auto count = [&](auto pred) { return std::count_if(r.Tasks.begin(), r.Tasks.end(), pred); };
    auto conditions = count([](const tasks::Task& t) { return !t.PassesWhen.empty(); });
    auto completed = count([](const tasks::Task& t) { return !t.CompletedText.empty(); });
    // Reports the size of the overview in bytes, not characters.
    if (!r.Overview.empty()) fmt::format_to(to, "overview: {} bytes\n", r.Overview.size());
    if (!r.Lab.Commands.empty()) fmt::format_to(to, "commands: {}\n", r.Lab.Commands.size());
    if (conditions) fmt::format_to(to, "conditions: {} of {} tasks\n", conditions, r.Tasks.size());
    // The counts are held in the if, so a zero count prints no line.
    if (int n = tasks::CountNotes(r.Segments)) fmt::format_to(to, "notes: {}\n", n);
    if (int n = tasks::CountFolds(r.Segments)) fmt::format_to(to, "folds: {}\n", n);
    if (completed) fmt::format_to(to, "completed texts: {} of {} tasks\n", completed, r.Tasks.size());
    return out;
}

std::string initScriptsText(const tasks::Resolved& r) {
    std::string out;
    for (const auto& s : r.InitScripts)
        out += fmt::format("init script: scripts/{} on {}, timeout {}s\n", s.Name, s.Machine, s.TimeoutSeconds);
    return out;
}

std::string noticesText(const tasks::Resolved& r) {
    // Notices name files of the lab, which may hold any bytes.
    std::string out;
    // Ignored-file notices come first, then the lab's own notices. Each is escaped and printed on
    // its own line.
    for (const auto& n : tasks::Ignored(r)) out += base::escapeControls(n) + "\n";
    for (const auto& n : r.Notices) out += base::escapeControls(n) + "\n";
    return out;
}

}  // namespace cli

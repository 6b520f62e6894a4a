/*
 * Writes lab files to disk without contacting the platform. `lab new` creates lab.md and a static/
 * folder holding an empty .gitkeep. `lab script new` fills in the init-script template and writes
 * it into scripts/. Both refuse names that already exist. Directories are made 0750, documents
 * 0600 and scripts 0755. Every command here is built through offlineCmd, which marks it as needing
 * no sign-in.
 */
#include "cli/labnew.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/confined.h"
#include "base/files.h"
#include "base/quote.h"
#include "cli/output.h"
#include "cli/root.h"
#include "docs/docs.h"
#include "labsdk/tasks/tasks.h"

namespace cli {

namespace {

constexpr mode_t dirMode = 0750;
constexpr mode_t docMode = 0600;
constexpr mode_t scriptMode = 0755;

// newInitScript puts this prefix at the front of every script file name.
constexpr std::string_view initPrefix = "init_";
// The first copy of this text in the template is replaced with the chosen machine.
constexpr std::string_view machinePlaceholder = "# machine: <machine>";

std::unique_ptr<command::Command> offlineCmd(std::string use, std::string shortText) {
    auto cmd = std::make_unique<command::Command>(std::move(use), std::move(shortText));
    cmd->annotations.emplace(noSignIn, "");
    return cmd;
}

// Does the last element of the path (after "/" or "\") hold a dot?
bool hasExtension(std::string_view path) {
    // Both separators are checked, so "a.b/run" has no extension and "dir\x.py" has one. A dot
    // anywhere in the last part counts, so ".hidden" counts too.
    auto sep = path.find_last_of("/\\");
    auto last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    return last.find('.') != std::string_view::npos;
}

}  // namespace

std::unique_ptr<command::Command> labNewCmd() {
    auto cmd = offlineCmd("new <slug>", "Scaffold a lab document and its static/ folder");
    cmd->args = command::exactArgs(1);
    auto dir = std::make_shared<std::string>();
    // An empty --dir makes newLab use the slug as the target directory.
    cmd->flags().addString(dir.get(), "dir", 'd', "", "directory to write into (default ./<slug>)");
    cmd->run = [dir](command::Command& c, const command::Args& args) { return runLabNew(c.out(), args[0], *dir); };
    return cmd;
}

std::unique_ptr<command::Command> labScriptCmd() {
    auto group = std::make_unique<command::Command>("script", "Write a lab's init scripts");
    auto cmd = offlineCmd("new <name>", "Write scripts/init_<name>.sh from the init script template");
    cmd->example = "  ruvictl lab script new 10_flag --machine box   # writes scripts/init_10_flag.sh";
    cmd->args = command::exactArgs(1);
    struct Flags {
        std::string dir, machine;
    };
    auto f = std::make_shared<Flags>();
    cmd->flags().addString(&f->dir, "dir", 'd', ".", "the lab's directory");
    // --machine has no default and must be given. --dir defaults to the current directory.
    cmd->flags().addString(&f->machine, "machine", 'm', "", "the one machine the script runs on").markRequired();
    cmd->run = [f](command::Command& c, const command::Args& args) {
        return runLabScriptNew(c.out(), args[0], f->machine, f->dir);
    };
    group->add(std::move(cmd));
    return group;
}

std::unique_ptr<command::Command> labReferenceCmd() {
    auto cmd = offlineCmd("reference", "Print the lab authoring reference this ruvictl validates against");
    cmd->args = command::noArgs();
    cmd->run = [](command::Command& c, const command::Args&) { return writeOut(c.out(), docs::Authoring()); };
    return cmd;
}

base::Result<NewLab> newLab(const std::string& slug, const std::string& dir) {
    const std::string& target = dir.empty() ? slug : dir;
    // Both names are checked before anything is created, so a clash leaves the target untouched.
    for (std::string_view name : {"lab.md", "static"})
        if (base::nameExists(base::joinPath(target, name)))
            return base::failf("{} already exists in {}", name, target);
    std::string doc = base::joinPath(target, "lab.md");
    std::string statics = base::joinPath(target, "static");
    // mkdirAll makes the target directory too, since static lies inside it.
    if (auto st = base::mkdirAll(statics, dirMode); !st) return base::fail(st.error());
    if (auto st = base::createFile(base::joinPath(statics, ".gitkeep"), "", docMode); !st) return base::fail(st.error());
    // lab.md is written after static/, so if this write fails the new static/ folder stays on
    // disk.
    if (auto st = base::createFile(doc, docs::LabDocument(slug), docMode); !st) return base::fail(st.error());
    return NewLab{doc, statics};
}

std::string newLabText(const NewLab& l) {
    return fmt::format("wrote {} and {}/\nvalidate it: ruvictl lab validate -f {}\n", l.document, l.statics, l.document);
}

base::Status runLabNew(std::FILE* out, const std::string& slug, const std::string& dir) {
    auto l = newLab(slug, dir);
    if (!l) return base::fail(l.error());
    return writeOut(out, newLabText(*l));
}

std::string initScriptFile(std::string_view name) {
    // A leading "init_" is removed and then added back, so "10_flag" and "init_10_flag" both give
    // "init_10_flag.sh". A name with a dot keeps its own extension: "x.py" gives "init_x.py".
    if (name.size() >= initPrefix.size() && name.starts_with(initPrefix)) name.remove_prefix(initPrefix.size());
    std::string file = fmt::format("{}{}", initPrefix, name);
    if (!hasExtension(name)) file += ".sh";
    return file;
}

base::Result<std::string> newInitScript(const std::string& name, const std::string& machine, const std::string& dir) {
    std::string file = initScriptFile(name);
    // The checked name is the final file name, after the prefix and extension are added.
    if (auto st = tasks::CheckInitName(file); !st) return base::fail(st.error());

    std::string body(docs::InitScriptTemplate());
    if (auto at = body.find(machinePlaceholder); at != std::string::npos)
        body.replace(at, machinePlaceholder.size(), "# machine: " + machine);
    // The header must name exactly this machine when read back as the
    // platform reads it: no blank, comma or line break can slip through.
    auto header = tasks::ParseInitHeader(body);
    // A missing header also fails here, in the same way as a header naming some other machine.
    if (!header || header->machine != machine)
        return base::failf("--machine must name one machine, got {}", base::quote(machine));

    std::string scripts = base::joinPath(dir, "scripts");
    std::string path = base::joinPath(scripts, file);
    // The file is checked before any directory is created, so an existing script is never
    // overwritten.
    if (base::nameExists(path)) return base::failf("scripts/{} already exists in {}", file, dir);
    if (auto st = base::mkdirAll(scripts, dirMode); !st) return base::fail(st.error());
    if (auto st = base::createFile(path, body, scriptMode); !st) return base::fail(st.error());
    return path;
}

base::Status runLabScriptNew(std::FILE* out, const std::string& name, const std::string& machine,
                             const std::string& dir) {
    auto path = newInitScript(name, machine, dir);
    if (!path) return base::fail(path.error());
    // The next-step hint names lab.md under the same dir, whether or not that file exists.
    return writeOut(out, fmt::format("wrote {}\nfill in main, then validate the lab: ruvictl lab validate -f {}\n",
                                     *path, base::joinPath(dir, "lab.md")));
}

}  // namespace cli

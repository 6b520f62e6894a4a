// Starting a lab without the platform: `lab new` scaffolds a lab directory,
// `lab script new` writes an init script, `lab reference` prints the
// authoring guide. All three work offline and without a credential.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "command/command.h"

namespace cli {

std::unique_ptr<command::Command> labNewCmd();
// The `lab script` group with its `new` child.
std::unique_ptr<command::Command> labScriptCmd();
std::unique_ptr<command::Command> labReferenceCmd();

// What `lab new` wrote.
struct NewLab {
    std::string document, statics;
};
// Writes lab.md and static/ into dir, or into ./<slug> when dir is empty.
base::Result<NewLab> newLab(const std::string& slug, const std::string& dir);
std::string newLabText(const NewLab& l);
// Writes <dir>/scripts/<initScriptFile(name)> for the one machine; the
// result is its path.
base::Result<std::string> newInitScript(const std::string& name, const std::string& machine, const std::string& dir);

base::Status runLabNew(std::FILE* out, const std::string& slug, const std::string& dir);
base::Status runLabScriptNew(std::FILE* out, const std::string& name, const std::string& machine,
                             const std::string& dir);
// The script's file name: 10_flag, init_10_flag and init_10_flag.sh all
// give init_10_flag.sh; an extension given is kept.
std::string initScriptFile(std::string_view name);

}  // namespace cli

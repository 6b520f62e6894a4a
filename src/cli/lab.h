// The lab group: validating a lab directory locally and the report that
// shows what the platform will make of it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/error.h"
#include "command/command.h"
#include "labsdk/manifest/manifest.h"
#include "labsdk/tasks/tasks.h"

namespace cli {

// The `lab` group with its children. The switches add the operator-only
// flags of push (--owner, --share) and the commands public, private and
// delete; the author CLI has them all off.
std::unique_ptr<command::Command> LabCmd(bool owner = false, bool share = false, bool isPublic = false);
// `lab validate`, and with another use line and hidden, the legacy
// top-level `validate`.
std::unique_ptr<command::Command> labValidateCmd(std::string use, bool hidden);

// The lab directory of a -f file (which need not exist): its directory part.
std::string labDirOf(const std::string& file);
// Loads the lab directory that holds the -f file.
base::Result<tasks::Resolved> loadLab(const std::string& file);
// What `lab validate` prints of a loaded lab: the ok line, then the
// sections below.
std::string validateReport(const tasks::Resolved& r);
// Loads the lab and prints its report to out.
base::Status runLabValidate(std::FILE* out, const std::string& file);

// The sections of the report; the last two also follow a push.
std::string addressingText(const manifest::Lab& lab);
std::string declarationsText(const tasks::Resolved& r);
std::string initScriptsText(const tasks::Resolved& r);
std::string noticesText(const tasks::Resolved& r);

}  // namespace cli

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
// Loads the lab and prints its report to out.
base::Status runLabValidate(std::FILE* out, const std::string& file);

// The sections of the report; the last two also follow a push.
void printAddressing(std::FILE* out, const manifest::Lab& lab);
void printDeclarations(std::FILE* out, const tasks::Resolved& r);
void printInitScripts(std::FILE* out, const tasks::Resolved& r);
void printNotices(std::FILE* out, const tasks::Resolved& r);

}  // namespace cli

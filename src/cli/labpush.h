// `lab push`: a lab directory sent to the platform as a new draft version,
// and the upsert that the session and agent commands share.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/report.h"
#include "cli/files.h"
#include "command/command.h"
#include "labsdk/client/client.h"
#include "labsdk/tasks/tasks.h"

namespace cli {

// The tasks as the platform takes them: one compact JSON array, every key
// present; no bytes at all for an empty list.
base::Result<std::string> marshalTasks(const std::vector<tasks::Task>& tasks);

// Sends the loaded lab (document, tasks, overview, pictures, init scripts,
// then the extra options) and returns the stored slug and version.
base::Result<client::LabVersion> upsertLab(const base::Context& ctx, const client::Client& c,
                                           const std::vector<client::UpsertOption>& extra, const tasks::Resolved& lab);

struct LabPushArgs {
    std::string file;
    std::string share;  // comma-separated organisations; counts only when shareSet
    bool shareSet = false;
    std::string owner;
};

// A lab directory ready to go: the loaded lab and its files folder.
struct LabToPush {
    tasks::Resolved lab;
    LocalLabFiles files;
};
// Loads the lab of the -f file and lists its files folder (skipped entries
// are reported).
base::Result<LabToPush> prepareLabPush(base::Report& report, const std::string& file);
// What a push says: the version line, the init scripts and the notices.
std::string pushedText(const client::LabVersion& v, const tasks::Resolved& lab);

// Loads the lab of the -f file, pushes it, prints the version line, the
// init scripts and the notices, then brings its files folder up.
base::Status runLabPush(const base::Context& ctx, std::FILE* out, std::FILE* err, const LabPushArgs& args);

// The command; the operator flags --share and --owner only when switched on.
std::unique_ptr<command::Command> labPushCmd(bool owner, bool share);

}  // namespace cli

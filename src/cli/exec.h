// Running one command in a session machine: `exec` and `session exec`.
// The command's words go to the platform as they are; its output comes back
// byte for byte, and its exit status becomes ruvictl's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "command/command.h"
#include "labsdk/client/client.h"

namespace cli {

// Starts the command (the guest time-out in whole seconds) and waits for it
// to finish, for the time-out plus 30 seconds. A failed exec is a finished
// one: its state says so.
base::Result<client::ExecStatus> execCommand(const base::Context& ctx, const client::Client& c,
                                             const std::string& session, const std::string& machine,
                                             base::Duration timeout, const std::vector<std::string>& words);

// A finished command's output, decoded.
struct ExecOutput {
    std::string Stdout, Stderr;
};
base::Result<ExecOutput> decodeExecOutput(const client::ExecResult& r);

// The command, `exec` (at least 2 arguments) or `session exec` (at least 1).
std::unique_ptr<command::Command> execCmd(std::string use, int leastArgs);

}  // namespace cli

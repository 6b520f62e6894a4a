// The machine-access commands: `ssh` (and `session ssh`), `ssh-key`, the
// hidden `tunnel` (ssh's ProxyCommand), `ssh-proxy` and `port-forward`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/report.h"
#include "command/command.h"

namespace cli {

// Places the key, then runs the system's ssh into the machine through
// `ruvictl tunnel`, on ruvictl's own standard streams. ssh's failure (or a
// non-zero status, as "exit status N") is the error.
base::Status runSSH(const base::Context& ctx, base::Report& report, std::string_view text, const std::string& machine,
                    const std::string& publicKeyPath, const std::vector<std::string>& extra);

std::unique_ptr<command::Command> sshCmd();
std::unique_ptr<command::Command> sshKeyCmd();
std::unique_ptr<command::Command> tunnelCmd();
std::unique_ptr<command::Command> sshProxyCmd();
std::unique_ptr<command::Command> portForwardCmd();

}  // namespace cli

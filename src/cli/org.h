// The organisation commands: class, invite, member, join-link, exam-rules
// and org. Each fills a tool's input record from its arguments and runs the
// same handler as the agent tool server; a change is approved at the
// terminal (or with --yes) instead of through the agent's client.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/mcp.h"
#include "command/command.h"

namespace cli {

// Where a change is asked about: the input an answer is read from (asked
// only when it is a terminal) and the stream the question goes to.
struct prompt {
    int in = 0;
    std::FILE* out = nullptr;
};

// The tools a command runs: the resolved credential and its client, asking
// through askYes.
mcpTools cliTools(bool yes, prompt p);

// The flag's value as a time; none for an empty value.
base::Result<std::optional<base::Time>> rfc3339(std::string_view flag, std::string_view value);

// The text of a change of several items, and of one that only says ok.
std::string doneLine(const doneOut& out);
std::string okLine(const okOut& out);
// One line per invitation result.
std::string inviteLines(const inviteOut& out);

// The six groups, in the order the root lists them.
std::vector<std::unique_ptr<command::Command>> OrgCmds();

}  // namespace cli

// Asking the person at the terminal before a change is made.
#pragma once

#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "command/command.h"

namespace cli {

// Approves at once when yes is set. Otherwise, when `in` is a terminal,
// writes the question and "Proceed? [y/N] " to out and reads one line: y or
// yes (any case, blanks around) approves, anything else fails with "not
// done". Without a terminal it fails with the question and how to proceed.
base::Status askYes(bool yes, std::string_view question, int in, std::FILE* out);

// Adds --yes, the flag that approves without asking, bound to *yes.
void yesFlag(command::Command& cmd, bool* yes);

}  // namespace cli

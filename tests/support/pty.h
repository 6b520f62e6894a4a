// Runs a program with its standard output and error on pseudo-terminals, as
// in an interactive shell, or on pipes, one choice per stream.
#pragma once

#include <string>

#include "support/run.h"

namespace testsupport {

struct Terminals {
    bool out = true, err = true;  // which streams are terminals
};

// Like run (req.input is not used: standard input is /dev/null). A terminal
// stream is in raw mode, so its text arrives as written.
RunResult runOnTerminals(const std::string& program, const RunRequest& req, Terminals t = {});

}  // namespace testsupport

// Runs a program with its standard output and error on pseudo-terminals, as
// in an interactive shell, or on pipes, one choice per stream.
#pragma once

#include <string>

#include "support/run.h"

namespace testsupport {

struct Terminals {
    bool out = true, err = true;  // which streams are terminals
    // Standard input a terminal too, in its usual line mode (without echo),
    // typed req.input: a line reaches the program at its line feed, and
    // "\x04" (Ctrl-D) on an empty line is the end of input. Otherwise
    // standard input is /dev/null.
    bool in = false;
};

// Like run, with req.input used only by a terminal standard input. A
// terminal output stream is in raw mode, so its text arrives as written.
RunResult runOnTerminals(const std::string& program, const RunRequest& req, Terminals t = {});

}  // namespace testsupport

// Runs a program as a user would: arguments, a controlled environment,
// standard input, and what it printed and how it ended.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunRequest {
    std::vector<std::string> args;  // after the program's name
    // The child's whole environment. PATH is the test's own unless given;
    // nothing else is inherited, so stray RUVI_* variables cannot leak in.
    std::map<std::string, std::string> env;
    std::string input;  // standard input (closed at once when empty)
    std::string dir;    // working directory; the test's own when empty
    std::chrono::milliseconds timeout{30000};
};

struct RunResult {
    int status = -1;  // the exit status; -1 when it did not end by itself
    int signal = 0;   // the signal that ended it
    std::string out, err;
    std::string failure;  // why it could not run or was stopped (time limit), else empty
};

RunResult run(const std::string& program, const RunRequest& req);

#ifdef RUVICTL_BINARY
// The built ruvictl.
inline RunResult runRuvictl(const RunRequest& req) { return run(RUVICTL_BINARY, req); }
#endif

}  // namespace testsupport

// Child processes: started with posix_spawn, found on PATH, optionally with
// pipes, and ended when their context is cancelled.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace base {

// Stdout (for the error stream only): the same as the child's standard
// output, so that a pipe carries both in the order they were written.
enum class Stdio { Inherit, Null, Pipe, Stdout };

struct ProcessRequest {
    std::vector<std::string> argv;                // argv[0] is looked up on PATH unless it holds a '/'
    std::optional<std::vector<std::string>> env;  // NAME=value entries; inherit when absent
    std::string dir;                              // working directory; inherit when empty
    Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
};

struct ExitStatus {
    int code = 0;    // exit status, or -1 when ended by a signal
    int signal = 0;  // the signal that ended it, or 0
    bool success() const { return code == 0 && signal == 0; }
    // None on success, else "exit status 3" or "signal: killed".
    Status err() const;
};

class Process {
public:
    Process() = default;
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    // Pipe ends (-1 unless the request asked for a pipe). The caller may close them.
    int stdinFd() const { return in_; }
    int stdoutFd() const { return out_; }
    int stderrFd() const { return err_; }
    void closeStdin();

    Result<ExitStatus> wait();
    void kill(int sig);

private:
    friend Result<Process> startProcess(const ProcessRequest& req);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

// The executable `name` on PATH (a name holding a '/' is taken as it
// stands). Without PATH the system's default directories are searched;
// empty and relative elements are skipped, so the result of a search is
// always an absolute path. Not found: exec: "name": executable file not
// found in $PATH
Result<std::string> lookPath(std::string_view name);
// The absolute path of the running program.
Result<std::string> executablePath();
Result<Process> startProcess(const ProcessRequest& req);

// Leaves the process to run on its own: a background thread reaps it when
// it ends, and kills it first if ctx is cancelled while it runs.
void reapInBackground(const Context& ctx, Process p);

struct ProcessOutput {
    ExitStatus status;
    std::string out, err;
};
// Runs to the end, feeding `input` to a piped stdin and collecting piped
// stdout and stderr. A cancelled context kills the child and returns the
// context's error.
Result<ProcessOutput> runProcess(const Context& ctx, const ProcessRequest& req, std::string_view input = {});
// Runs to the end with its standard output and error, together, copied to
// sink as they come; standard input is closed. A sink that fails does not
// stop the child: its first error is the result once the child ended.
Result<ExitStatus> runProcessTo(const Context& ctx, ProcessRequest req, Writer& sink);

}  // namespace base

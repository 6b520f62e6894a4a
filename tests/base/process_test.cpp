/*
 * Runs real child programs through runProcess and runProcessTo and checks piped input and output,
 * exit codes, deadlines, the errors for a missing program or a signal, and the PATH search of
 * lookPath. runProcess collects piped output and error streams into the result, while runProcessTo
 * sends both to one writer in the order written. The last test changes the process's working
 * directory and PATH and puts both back at its end.
 */
#include "base/process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Process, RunsWithPipesAndStatus) {
    // "hello" goes in through the input pipe and cat echoes it; exit 3 shows up as status.code,
    // not as a failed runProcess.
    base::ProcessRequest req{{"sh", "-c", "cat; echo err >&2; exit 3"}};
    req.in = req.out = req.err = base::Stdio::Pipe;
    auto r = base::runProcess(base::Context::background(), req, "hello");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "hello");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 3);
}

TEST(Process, LargeOutputDoesNotDeadlock) {
    // One MB on standard output and 300 KB on standard error exceed a pipe's buffer, so both pipes
    // must be drained together or the child would block.
    base::ProcessRequest req{{"sh", "-c", "head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2"}};
    req.out = req.err = base::Stdio::Pipe;
    auto r = base::runProcess(base::Context::background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 1000000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Process, CancelledContextKillsTheChild) {
    auto ctx = base::Context::background().withTimeout(50ms);
    auto start = base::Clock::now();
    // The deadline ends sleep early, and the result is a DeadlineExceeded error rather than an
    // exit status.
    auto r = base::runProcess(ctx, {{"sleep", "30"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<base::DeadlineExceeded>());
    EXPECT_LT(base::Clock::now() - start, 5s);
}

TEST(Process, MissingProgram) {
    auto r = base::runProcess(base::Context::background(), {{"no-such-program-here"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(Process, BothStreamsInOrderToOneSink) {
    base::StringWriter sink;
    auto st = base::runProcessTo(base::Context::background(),
                                 {{"sh", "-c", "echo one; echo two >&2; echo three; read x || exit 4"}}, sink);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(sink.text, "one\ntwo\nthree\n");
    EXPECT_EQ(st->code, 4);  // standard input is closed
    // err() turns a nonzero exit into an error worded "exit status 4".
    EXPECT_EQ(st->err().error().message(), "exit status 4");

    base::ProcessRequest req{{"sh", "-c", "echo out; echo err >&2"}};
    req.out = base::Stdio::Pipe;
    // Stdio::Stdout sends the error stream into the output pipe, so both lines land in out in
    // order.
    req.err = base::Stdio::Stdout;
    auto r = base::runProcess(base::Context::background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "out\nerr\n");
    EXPECT_TRUE(r->status.err());
}

TEST(Process, HowItEndedAsAnError) {
    // A child killed by a signal still gives a result; only status.err() reports "signal: killed".
    auto r = base::runProcess(base::Context::background(), {{"sh", "-c", "kill -9 $$"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.err().error().message(), "signal: killed");
}

// The search never makes the current directory supply the program: not
// for an unset PATH (the system's directories), not for an empty or a
// relative element.
TEST(Process, LookPathNeverSearchesTheCurrentDirectory) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("ruvictl-lookpath-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    for (auto p : {dir / "prog", dir / "bin" / "prog"}) {
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    auto oldDir = fs::current_path();
    const char* old = std::getenv("PATH");
    std::string oldPath = old ? old : "";
    fs::current_path(dir);
    // None of these values may find ./prog or ./bin/prog: empty, colon-only, dot and relative
    // elements are all skipped.
    for (const char* path : {"", ":", "::", ":/nonexistent", "bin", ".", "./bin:"}) {
        ::setenv("PATH", path, 1);
        auto r = base::lookPath("prog");
        EXPECT_FALSE(r) << "PATH=" << path << " found " << r.value_or("");
    }
    ::setenv("PATH", ("bin::" + (dir / "bin").string()).c_str(), 1);
    EXPECT_EQ(base::lookPath("prog").value_or(""), (dir / "bin" / "prog").string());
    ::unsetenv("PATH");
    // With PATH unset prog is not found, but sh still is, and at an absolute path.
    EXPECT_FALSE(base::lookPath("prog"));
    auto sh = base::lookPath("sh");
    ASSERT_TRUE(sh) << sh.error().message();
    EXPECT_TRUE(sh->starts_with("/")) << *sh;
    ::setenv("PATH", oldPath.c_str(), 1);
    fs::current_path(oldDir);
    fs::remove_all(dir);
}

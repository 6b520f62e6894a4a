// The init-script template run with bash: unchanged, failing, and each
// helper that works without root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/context.h"
#include "base/process.h"
#include "docs/docs.h"
#include "refusal_cases.h"

namespace {

namespace fs = std::filesystem;

// Fixture giving each test its own directory, named by process id and test name, in which scripts
// are written and run with bash.
class InitScriptTemplate : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ruvictl-init-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Drops a leftover directory of the same name before creating a fresh one.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The template with its main replaced by `body` (lines of main).
    static std::string withMain(const std::string& body) {
        std::string s(docs::InitScriptTemplate());
        // The template's default main must appear with exactly this text, or the EXPECT_NE fails.
        const std::string main = "main() {\n  info \"nothing to do yet\"\n}\n";
        auto at = s.find(main);
        EXPECT_NE(at, std::string::npos);
        // body is placed between "main() {" and "}", so each of its lines must end with a line
        // feed.
        return s.replace(at, main.size(), "main() {\n" + body + "}\n");
    }

    // Every script is written as init_test.sh in the test directory, which is why the expected
    // messages name init_test.sh.
    base::ProcessOutput run(const std::string& script, std::vector<std::string> env = {}) {
        auto path = dir / "init_test.sh";
        // The temporary ofstream closes at the end of this statement, so the file is complete
        // before bash reads it.
        std::ofstream(path) << script;
        return runFile(path, std::move(env));
    }
    base::ProcessOutput runFile(const fs::path& path, std::vector<std::string> env = {}) {
        // For example, the PATH=<dir>/bin given by the answer_hash test sits ahead of the
        // inherited PATH.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);  // earlier entries win
        // Every run within one test gets the same RUVI_INIT_STATE path under the test directory.
        env.push_back("RUVI_INIT_STATE=" + (dir / "state").string());
        // The script runs with no input and separate pipes for stdout and stderr. Because it runs
        // in dir, $PWD inside it is the test directory.
        base::ProcessRequest req{.argv = {"/bin/bash", path.string()},
                               .env = env,
                               .dir = dir.string(),
                               .in = base::Stdio::Null,
                               .out = base::Stdio::Pipe,
                               .err = base::Stdio::Pipe};
        auto out = base::runProcess(base::Context::background(), req);
        EXPECT_TRUE(out.has_value());
        // If the process could not be started, an empty ProcessOutput is returned after the failed
        // expectation.
        return out ? *out : base::ProcessOutput{};
    }

    // Gives the 1-based line of text's first occurrence: one plus the line feeds before it. For
    // example, text starting the third line has two line feeds before it and gives 3.
    static int lineOf(const std::string& script, const std::string& text) {
        auto at = script.find(text);
        EXPECT_NE(at, std::string::npos) << text;
        return 1 + static_cast<int>(std::count(script.begin(), script.begin() + static_cast<long>(at), '\n'));
    }
    static int count(const std::string& s, const std::string& what) {
        int n = 0;
        // Searching again from at + 1 also counts overlapping occurrences.
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    }

    fs::path dir;
};

// Runs the template file itself. stdout must be exactly one timestamped info line followed by the
// ok line with elapsed seconds.
TEST_F(InitScriptTemplate, UnchangedLogsOnceAndSucceeds) {
    auto out = runFile(testdocs::sourcePath("docs/init-script-template.sh"));
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.err, "");
    std::regex expected(
        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] init-script-template\\.sh info: nothing to do yet\n"
        "init-script-template\\.sh ok in [0-9]+s\n");
    EXPECT_TRUE(std::regex_match(out.out, expected)) << out.out;
}

// Each case makes main fail in a different place. The script must exit with the failing command's
// code and stop before the next info and ok lines. stderr must report the script name, the failing
// line and its text, the code and the elapsed seconds.
TEST_F(InitScriptTemplate, FailingCommandReportsLineAndCode) {
    struct Case {
        const char* name;
        std::string main;
        std::string failing;  // the command as reported, and where it stands
        int code;
    };
    const Case cases[] = {
        {"in main", "  info start\n  sh -c 'exit 3'\n  info never\n", "sh -c 'exit 3'", 3},
        {"in a function", "  info start\n  step() {\n    grep -q x /dev/null\n  }\n  step\n  info never\n",
         "grep -q x /dev/null", 1},
        {"in a command substitution", "  info start\n  v=$(false; echo x)\n  info never\n", "v=$(false; echo x)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = withMain(c.main);
        auto out = run(script);
        EXPECT_EQ(out.status.code, c.code);
        EXPECT_NE(out.out.find("info: start\n"), std::string::npos) << out.out;
        EXPECT_EQ(out.out.find("never"), std::string::npos);
        EXPECT_EQ(out.out.find(" ok in "), std::string::npos);
        // lineOf searches the same script text that was run, so the expected line number follows
        // any change to the template.
        std::string head = "init_test.sh FAILED at line " + std::to_string(lineOf(script, c.failing)) + ": " +
                           c.failing + " (exit " + std::to_string(c.code) + ") after ";
        EXPECT_TRUE(out.err.starts_with(head)) << out.err << "\nwant: " << head;
        // min keeps substr within err when err is shorter than head; what follows head must be
        // only the seconds.
        EXPECT_TRUE(std::regex_match(out.err.substr(std::min(head.size(), out.err.size())), std::regex("[0-9]+s\n")))
            << out.err;
    }
}

// die prints an error line with its message and exits with the given code, without the FAILED
// report of a failing command.
TEST_F(InitScriptTemplate, DieExitsWithItsCode) {
    auto out = run(withMain("  die \"no way\" 9\n"));
    EXPECT_EQ(out.status.code, 9);
    EXPECT_NE(out.err.find(" init_test.sh error: no way\n"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("FAILED"), std::string::npos);
    EXPECT_EQ(out.out, "");
}

// once runs its command only while its key has no marker, and a failed run leaves none. The first
// run logs one "already done"; the second finds all five calls done: seed twice, other, and broken
// twice, marked by the echo that succeeded. A failing once inside if does not end the script.
TEST_F(InitScriptTemplate, OnceRunsACommandOncePerKey) {
    auto script = withMain(
        "  once seed echo ran-seed\n"
        "  once seed echo ran-seed\n"
        "  once other echo ran-other\n"
        "  if once broken false; then echo wrong; fi\n"
        "  once broken echo ran-broken\n");
    auto first = run(script);
    EXPECT_EQ(first.status.code, 0) << first.err;
    EXPECT_EQ(count(first.out, "ran-seed\n"), 1);
    EXPECT_EQ(count(first.out, "info: already done: seed\n"), 1);
    EXPECT_EQ(count(first.out, "ran-other\n"), 1);
    EXPECT_EQ(count(first.out, "wrong"), 0);
    EXPECT_EQ(count(first.out, "ran-broken\n"), 1) << "a failed command leaves no marker";

    auto again = run(script);  // a resumed disk keeps the markers
    EXPECT_EQ(again.status.code, 0) << again.err;
    EXPECT_EQ(count(again.out, "ran-"), 0) << again.out;
    EXPECT_EQ(count(again.out, "already done: "), 5);
}

// answer_hash writes the hash of its argument, with no line feed included in the input, followed
// by one line feed. The file is readable and writable by its owner only.
TEST_F(InitScriptTemplate, AnswerHashIsPrivateAndHashesNoLineFeed) {
    const std::string want = "a4ed1d3988597831f27038b39106a64ae6f2524116f457b4a4917b58fae46a54\n";  // "p@ss word"
    auto out = run(withMain("  answer_hash 'p@ss word' \"$PWD/answer\"\n"));
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(testdocs::readText(dir / "answer"), want);
    EXPECT_EQ(fs::status(dir / "answer").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Without sha256sum it falls back to shasum.
    auto bin = dir / "bin";
    fs::create_directories(bin);
    // PATH is limited to links to these tools, so sha256sum cannot be found; the test is skipped
    // if any of them is missing on the host.
    for (const char* tool : {"shasum", "perl", "mktemp", "cat", "chown", "chmod", "mv", "id", "rm"}) {
        auto path = base::lookPath(tool);
        if (!path) GTEST_SKIP() << tool << " is not installed";
        fs::create_symlink(*path, bin / tool);
    }
    fs::remove(dir / "answer");
    // The fallback must produce the same hash.
    out = run(withMain("  answer_hash 'p@ss word' \"$PWD/answer\"\n"), {"PATH=" + bin.string()});
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(testdocs::readText(dir / "answer"), want);
}

// write_file puts stdin at the path with the given octal mode. A changed inode shows a new file
// was moved over the old one.
TEST_F(InitScriptTemplate, WriteFileReplacesInOneStep) {
    std::ofstream(dir / "conf") << "old\n";
    struct stat before {};
    ASSERT_EQ(::stat((dir / "conf").c_str(), &before), 0);
    auto out = run(withMain("  printf 'new\\n' | write_file \"$PWD/conf\" 640\n"));
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(testdocs::readText(dir / "conf"), "new\n");
    EXPECT_EQ(fs::status(dir / "conf").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct stat after {};
    ASSERT_EQ(::stat((dir / "conf").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "moved over the path, not rewritten in place";
    int files = 0;
    // Adds 1 for each entry whose name starts with conf, and only conf itself may remain.
    for (auto& e : fs::directory_iterator(dir)) files += e.path().filename().string().starts_with("conf");
    EXPECT_EQ(files, 1) << "no temporary file left";
}

// flaky keeps a count in the file tries and succeeds from its second call, so retry 3 warns once
// and then succeeds. retry 2 false fails both tries and dies with code 1.
TEST_F(InitScriptTemplate, RetrySucceedsLateOrDies) {
    auto late = run(withMain(
        "  flaky() { local n; n=$(cat tries 2>/dev/null || echo 0); echo $((n + 1)) >tries; ((n + 1 >= 2)); }\n"
        "  retry 3 flaky\n"
        "  ok \"done after $(cat tries)\"\n"));
    EXPECT_EQ(late.status.code, 0) << late.err;
    EXPECT_NE(late.out.find("ok: done after 2\n"), std::string::npos) << late.out;
    EXPECT_EQ(count(late.err, "warn: try 1 of 3 failed: flaky; again in 1s\n"), 1) << late.err;
    EXPECT_EQ(count(late.err, "warn:"), 1);

    auto never = run(withMain("  retry 2 false\n  info never\n"));
    EXPECT_EQ(never.status.code, 1);
    EXPECT_NE(never.err.find("error: gave up after 2 tries: false\n"), std::string::npos) << never.err;
    EXPECT_EQ(never.out.find("never"), std::string::npos);
}

TEST_F(InitScriptTemplate, WaitForSucceedsOrDiesAfterItsTime) {
    // A background subshell creates ready after about a second, while wait_for keeps testing for
    // up to 10 seconds.
    auto appears = run(withMain("  (sleep 1; touch ready) &\n  wait_for 10 test -e ready\n  ok ready\n"));
    EXPECT_EQ(appears.status.code, 0) << appears.err;
    EXPECT_NE(appears.out.find("ok: ready\n"), std::string::npos);

    // With a 1-second limit and a file that never appears, wait_for dies with code 1, naming the
    // time and the command.
    auto never = run(withMain("  wait_for 1 test -e missing\n  info never\n"));
    EXPECT_EQ(never.status.code, 1);
    EXPECT_NE(never.err.find("error: still failing after 1s: test -e missing\n"), std::string::npos) << never.err;
}

// random_token gives 32 hex digits by default and 8 for an argument of 4. warn writes to stderr.
// require_cmd passes bash, then dies with code 1 for the missing tool.
TEST_F(InitScriptTemplate, SmallHelpers) {
    auto out =
        run(withMain("  echo \"token $(random_token) $(random_token 4)\"\n"
                     "  warn careful\n"
                     "  require_cmd bash no-such-tool-here\n"));
    EXPECT_EQ(out.status.code, 1);
    EXPECT_TRUE(std::regex_search(out.out, std::regex("^token [0-9a-f]{32} [0-9a-f]{8}\n"))) << out.out;
    EXPECT_TRUE(std::regex_search(out.err, std::regex(" init_test\\.sh warn: careful\n"))) << out.err;
    EXPECT_NE(out.err.find("error: no-such-tool-here is not installed\n"), std::string::npos) << out.err;

    // With DEBUG=1, commands are traced to stderr, each prefixed with +, the script name and the
    // line number.
    auto traced = run(withMain("  info traced\n"), {"DEBUG=1"});
    EXPECT_EQ(traced.status.code, 0);
    EXPECT_TRUE(std::regex_search(traced.err, std::regex("\\+ init_test\\.sh:[0-9]+: info traced\n"))) << traced.err;
}

}  // namespace

// Every command writes only to the streams it is given: run in process with
// its output and error captured, nothing reaches file descriptors 1 or 2.
// (The tool server speaks its protocol on standard output; a stray write
// there would break the channel.)
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "capture.h"
#include "cli/globals.h"
#include "cli/root.h"
#include "support/object_store_standin.h"
#include "support/platform_standin.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

// Points a descriptor at a scratch file until stop(), which gives back
// what reached it.
class Diverted {
public:
    // Flushes every stdio stream before redirecting, so text already buffered is written to the
    // real descriptor and not to the scratch file. A duplicate of the descriptor is kept so stop()
    // can put it back.
    explicit Diverted(int fd) : fd_(fd), file_(std::tmpfile()) {
        std::fflush(nullptr);
        saved_ = ::dup(fd);
        ::dup2(::fileno(file_), fd);
    }
    // Restores the descriptor even when an assertion ends the test early. stop() does nothing to
    // the descriptor a second time, because it resets saved_ to -1.
    ~Diverted() {
        stop();
        std::fclose(file_);
    }
    // Flushes stdio again so that writes made while diverted reach the scratch file before the
    // descriptor is restored. It then rewinds and reads the whole file, so each call returns
    // everything diverted so far.
    std::string stop() {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
        // Reads through the raw descriptor with its own offset reset to 0, since file_ is never
        // written through stdio.
        std::string got;
        ::lseek(::fileno(file_), 0, SEEK_SET);
        char buf[4096];
        for (ssize_t n; (n = ::read(::fileno(file_), buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    }

private:
    // saved_ is -1 whenever fd_ is not diverted.
    int fd_, saved_ = -1;
    // Owned here and closed by the destructor after the descriptor is restored.
    std::FILE* file_;
};

// The outcome of one command: its status, both given streams, and anything that bypassed them.
struct Ran {
    base::Status status;
    std::string out, err, stray;  // stray: what reached descriptors 1 and 2
};

// Each test gets its own environment, temporary home and servers. SetUp answers every route the
// commands below reach, so a missing answer shows up as a failed command.
class Streams : public ::testing::Test {
protected:
    // HOME and XDG_CONFIG_HOME point into the temporary home, so the configuration is read from
    // there. RUVI_API names the platform server, and RUVI_TOKEN is unset so it cannot override the
    // file's token.
    void SetUp() override {
        env.set("HOME", home.path());
        env.set("XDG_CONFIG_HOME", home.join("xdg"));
        env.set("RUVI_API", api.url());
        env.unset("RUVI_TOKEN");
        // The directory must exist before the configuration file, which is written with mode 0600.
        ASSERT_TRUE(base::mkdirAll(home.join("xdg/ruvictl"), 0700));
        ASSERT_TRUE(base::writeFile(home.join("xdg/ruvictl/config.yaml"),
                                    "api: \"\"\nsession_id: \"cli_1\"\ntoken: \"tok\"\n", 0600));
        // A single published lab, answered alike for listing, describing and publishing.
        Json lab = {{"slug", "web"}, {"version", 2}, {"mode", "lesson"}, {"published", true}};
        api.on("GET", "/v1/labs", Answer::json({{"labs", Json::array({lab})}}));
        api.on("GET", "/v1/labs/web", Answer::json(lab));
        api.on("POST", "/v1/labs/web/publish", Answer::json(lab));
        // The push of the example lab is answered with a new slug at version 3.
        api.on("PUT", "/v1/labs", Answer::json({{"slug", "first-site"}, {"version", 3}}));
        // An approved CLI session with an org and owner role, for the auth and org commands.
        api.on("GET", "/v1/cli/sessions/cli_1",
               Answer::json({{"id", "cli_1"}, {"state", "approved"}, {"org", "acme"}, {"role", "owner"}}));
        api.on("POST", "/v1/keys", Answer::json({{"id", "k1"}, {"token", "rvk_secret"}}));
        api.on("GET", "/v1/courses", Answer::json({{"courses", Json::array()}}));
        api.on("PUT", "/v1/courses/c1", Answer::json({{"slug", "c1"}}));
        // Deletes answer 204 with an empty body.
        api.on("DELETE", "/v1/cli/sessions/cli_1", Answer::text(204, ""));
        // One ready session with one task, a command that writes to both
        // streams, and one saved lab.
        const std::string id = "a899c26e-1111-4222-8333-444455556666";
        Json session = {{"id", id}, {"state", "ready"}, {"lab_slug", "web"}};
        api.on("GET", "/v1/sessions", Answer::json({{"sessions", Json::array({session})}}));
        api.on("GET", "/v1/sessions/" + id, Answer::json(session));
        api.on("POST", "/v1/sessions", Answer::json({{"id", id}, {"student_token", "st"}}));
        api.on("DELETE", "/v1/sessions/" + id, Answer::text(204, ""));
        // The one task has failed with 0 of 1 passed, which the test below expects to make "task
        // check" end with a failing status.
        api.on("GET", "/v1/sessions/" + id + "/tasks",
               Answer::json({{"tasks", {{{"id", "t1"}, {"state", "failed"}, {"last_output", "no\n"}}}},
                             {"progress", {{"passed", 0}, {"total", 1}}}}));
        api.on("POST", "/v1/sessions/" + id + "/tasks/t1/check", Answer::json({{"check_id", "c1"}}));
        api.on("POST", "/v1/sessions/" + id + "/exec", Answer::json({{"exec_id", "e1"}}));
        api.on("POST", "/v1/sessions/" + id + "/ssh-keys", Answer::json({{"exec_id", "e1"}}));
        // Both exec and ssh-keys hand back this exec, already done with exit code 0. The exec
        // command's error output, built from stderr_b64, is checked to arrive on the given error
        // stream.
        api.on("GET", "/v1/execs/e1",
               Answer::json({{"state", "done"},
                             {"result", {{"exit_code", 0}, {"stdout_b64", "b3V0Cg=="}, {"stderr_b64", "ZXJyCg=="}}}}));
        // One saved lab with id s1 and slug web, which "saved rm web" removes through the DELETE
        // below.
        api.on(
            "GET", "/v1/saved-labs",
            Answer::json(
                {{"saved_labs", {{{"id", "s1"}, {"slug", "web"}, {"place", "eu-1"}}}}, {"counted", 1}, {"limit", 5}}));
        api.on("DELETE", "/v1/saved-labs/s1", Answer::text(204, ""));
        // The lab's files: one stored, one to upload, and their object store.
        const std::string files = "/v1/labs/web/files";
        // The stored file's size of 4 matches the 4 bytes the object store serves for data.csv.
        Json stored = {{"name", "data.csv"},
                       {"size", 4},
                       {"state", "ready"},
                       {"uploaded_by", "ada"},
                       {"created_at", "2026-03-01T10:00:00Z"}};
        api.on("GET", files,
               Answer::json({{"files", {stored}}, {"used_bytes", 4}, {"max_bytes", 1024}, {"available", true}}));
        // Size 3 matches the "up\n" written in the test, sent as one part of at most 1024 bytes.
        api.on("POST", files, Answer::json({{"name", "up.txt"}, {"size", 3}, {"part_size", 1024}, {"parts", 1}}));
        // The upload part goes to a signed URL on the object store, not to the platform.
        api.on("POST", files + "/up.txt/urls",
               Answer::json({{"urls", {{{"n", 1}, {"url", store.signedURL("up.txt")}, {"size", 3}}}}}));
        api.on("POST", files + "/up.txt/complete", Answer::json(stored));
        api.on("GET", files + "/data.csv/link", Answer::json({{"url", store.signedURL("data.csv")}}));
        api.on("DELETE", files + "/data.csv", Answer::text(204, ""));
        store.serve("/bucket/data.csv", "a,b\n");
        api.on("GET", "/v1/orgs/acme/classes", Answer::json({{"classes", {{{"id", "c1"}, {"name", "Year 9"}}}}}));
        api.on("POST", "/v1/orgs/acme/classes", Answer::json({{"id", "c2"}, {"name", "Year 10"}}));
    }
    // "-o json" sets the process-wide cli::output, which would otherwise carry over into the next
    // test.
    void TearDown() override { cli::output = "text"; }

    // A fresh command tree per call, so flags parsed by one command cannot leak into the next.
    // Output goes to a captured stream set on the tree, and errors to one passed to runChecked.
    Ran run(std::vector<std::string> args) {
        auto root = cli::RuvictlTree();
        root->setArgs(std::move(args));
        testcli::Captured out, err;
        root->setOut(out.file());
        Ran r;
        {
            // Both descriptors are diverted only for the command itself. The scope closes the
            // scratch files before the captures are read.
            Diverted one(STDOUT_FILENO), two(STDERR_FILENO);
            r.status = cli::runChecked(*root, err.file());
            // Stops both diversions before leaving the scope, joining what reached descriptor 1
            // with what reached descriptor 2.
            r.stray = one.stop() + two.stop();
        }
        r.out = out.text();
        r.err = err.text();
        // Reset after every command too, since one test runs many commands in a row.
        cli::output = "text";
        return r;
    }

    // Declared first, so the environment is restored only after the temporary home and servers are
    // gone.
    testsupport::ScopedEnv env;
    testsupport::TempDir home;
    testsupport::PlatformStandIn api;
    testsupport::ObjectStoreStandIn store;
};

// Runs every command in turn. None may write to descriptors 1 or 2. The expected failures must
// fail, and every other command must succeed and write something to its output stream.
TEST_F(Streams, NothingBypassesTheGivenStreams) {
    // The example lab from the source tree, used by validate, push and session create.
    std::string example = std::string(RUVICTL_SOURCE_DIR) + "/examples/first-site/lab.md";
    std::string course = home.join("course.yaml");
    ASSERT_TRUE(base::writeFile(course, "slug: c1\ntitle: C\n", 0600));
    ASSERT_TRUE(base::writeFile(home.join("up.txt"), "up\n", 0600));
    std::vector<std::vector<std::string>> commands = {
        {"lab", "validate", "-f", example},
        {"lab", "new", "demo", "-d", home.join("demo")},
        {"lab", "script", "new", "10_x", "-m", "box", "-d", home.join("demo")},
        {"lab", "reference"},
        {"lab", "ls"},
        {"lab", "ls", "-o", "json"},
        {"lab", "describe", "web", "-o", "json"},
        {"lab", "publish", "web"},
        {"lab", "push", "-f", example},
        {"lab", "files", "web"},
        {"lab", "files", "web", "-o", "json"},
        {"lab", "files", "upload", "web", home.join("up.txt")},
        {"lab", "files", "upload", "web", home.join("up.txt"), "-o", "json"},
        {"lab", "files", "get", "web", "data.csv", "--out", home.join("dl.csv")},
        {"lab", "files", "get", "web", "data.csv", "--out", home.join("dl.csv"), "-o", "json"},
        {"lab", "files", "rm", "web", "data.csv", "--yes"},
        {"course", "ls", "-o", "json"},
        {"course", "push", "-f", course},
        {"session", "create", "-f", example},
        {"start", "web"},
        {"session", "ls"},
        {"session", "describe", "-o", "json"},
        {"session", "destroy"},
        {"exec", "a899", "--", "echo", "out"},
        {"ssh-key", "a899", "-m", "box"},  // makes the key: says so on the error stream
        {"task", "ls"},
        {"saved", "ls"},
        {"saved", "rm", "web"},
        {"task", "check"},  // fails: its check failed
        {"class", "ls"},
        {"class", "create", "Year 10", "--yes"},
        {"org", "show"},  // every section refused: still an answer
        {"auth", "whoami"},
        {"auth", "whoami", "-o", "json"},
        {"auth", "token"},
        {"auth", "logout"},
        {"lab", "ls", "-o", "yaml"},  // a refusal, too, goes to the given stream
        {"update", "--check"},        // refused by a build from source
    };
    // Each run rebuilds the tree and captures, so the commands are independent apart from the
    // shared servers.
    for (const auto& args : commands) {
        Ran r = run(args);
        // The exec output must reach the given error stream, not descriptor 2.
        if (args[0] == "exec") {
            EXPECT_EQ(r.err, "err\n");
        }
        // The command line, space-joined, labels each failure message.
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.stray, "") << line;
        // Expected failures: "-o yaml" as the last argument, "update", and "task check", the only
        // command whose second argument is "check".
        if (args.back() == "yaml" || args[0] == "update" || (args.size() > 1 && args[1] == "check")) {
            EXPECT_FALSE(r.status) << line;
        } else {
            // On success the error's message is not printed, because the expression after << is
            // only evaluated when the expectation fails.
            EXPECT_TRUE(r.status) << line << ": " << r.status.error().message();
            EXPECT_NE(r.out, "") << line;
        }
    }
}

// Feeds the tool server an initialize request, five tool calls and one line that is not JSON.
// Every line it writes must be JSON, it may write nothing else anywhere, and seven lines are
// expected: one per request plus one for the bad line.
TEST_F(Streams, TheToolServerWritesOnlyItsProtocol) {
    // Its standard input: an initialize and calls of every kind of tool.
    std::string example = std::string(RUVICTL_SOURCE_DIR) + "/examples/first-site";
    // The request file replaces standard input for the run.
    std::string input = home.join("requests");
    // Builds one newline-terminated JSON-RPC tools/call request.
    auto call = [](int id, const std::string& name, Json args) {
        return Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", std::move(args)}}}}
                   .dump() +
               "\n";
    };
    ASSERT_TRUE(base::writeFile(
        input,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})"
        "\n" +
            call(1, "whoami", Json::object()) + call(2, "lab_validate", {{"dir", example}}) +
            call(3, "lab_reference", Json::object()) + call(4, "labs", Json::object()) +
            call(5, "lab_push", {{"dir", example}}) + "not json\n",
        0600));
    // The lab the example pushes answers 404 with an error body when lab_push looks it up.
    api.on("GET", "/v1/labs/first-site", Answer::json({{"error", "not found"}}, 404));
    // mcp reads descriptor 0, so the file is put there with dup2 and the original descriptor is
    // restored right after the run.
    int in = ::open(input.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    int saved = ::dup(STDIN_FILENO);
    ::dup2(in, STDIN_FILENO);
    ::close(in);
    Ran r = run({"mcp"});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    // Success, nothing stray, and nothing on the error stream, even for the bad line.
    EXPECT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.stray, "");
    EXPECT_EQ(r.err, "");
    int lines = 0;
    // Counts newline-terminated lines only. Parsing with exceptions off yields a discarded value
    // for invalid JSON, and any unterminated trailing text is neither counted nor checked.
    for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1, lines++)
        EXPECT_FALSE(Json::parse(r.out.substr(start, nl - start), nullptr, false).is_discarded());
    // 1 initialize + 5 calls + 1 bad line = 7.
    EXPECT_EQ(lines, 7);
}

}  // namespace

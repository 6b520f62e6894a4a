// The lab group with its operator-only switches on, as the operator build
// has it: public, private and delete, and push's --share and --owner. The
// author binary has none of them, so these run the tree in this process.
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "capture.h"
#include "cli/globals.h"
#include "cli/lab.h"
#include "cli/root.h"
#include "support/platform_standin.h"
#include "support/tempdir.h"
#include "support/scoped_env.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

// What a run printed on standard output (where the JSON printer writes),
// the command's own stream and its error stream, and its failure.
struct Ran {
    // out joins the command's own stream with whatever reached file descriptor 1, where the JSON
    // printer writes. failure is empty when the run succeeded.
    std::string out, err, failure;
};

class Operator : public ::testing::Test {
protected:
    testsupport::ScopedEnv env;
    void SetUp() override {
        // HOME and XDG_CONFIG_HOME both point into the temporary home, so any file the tool looks
        // for or writes stays in this test's directory.
        env.set("HOME", home.path().c_str());
        env.set("XDG_CONFIG_HOME", home.join("xdg").c_str());
        env.set("RUVI_API", api.url().c_str());
        env.set("RUVI_TOKEN", "op-secret");
    }
    // A run can change these globals (for example, -o json sets output). Resetting them keeps the
    // next test on the text printer.
    void TearDown() override {
        cli::binary = "ruvictl";
        cli::output = "text";
        cli::shortLabNames = false;
    }

    // Builds a fresh root on each call, so flags from one run never carry into the next. The lab
    // group gets all three switches on, as the operator build has it.
    Ran run(std::vector<std::string> args) {
        auto root = cli::Root("ruvi-admin", "operator tool");
        root->add(cli::LabCmd(true, true, true));
        root->setArgs(std::move(args));
        testcli::Captured out, err, json;
        // stdout is flushed before the dup2, so text already buffered by earlier code does not
        // land in the json capture.
        root->setOut(out.file());
        // The JSON printer writes to standard output itself.
        std::fflush(stdout);
        // Keeps a copy of the real descriptor 1, so it can be put back after the run.
        int saved = ::dup(1);
        ::dup2(::fileno(json.file()), 1);
        auto st = cli::runChecked(*root, err.file());
        // This second flush pushes JSON still held in stdio's buffer into the capture before
        // descriptor 1 is restored. Without it, that JSON would reach the real stdout instead.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        return {out.text() + json.text(), err.text(), st ? "" : st.error().message()};
    }
    // The exact text written here comes back in PushSharesAndOwns as the escaped manifest_yaml
    // value of the PUT body.
    void writeLab() {
        std::filesystem::create_directories(home.join("lab"));
        std::ofstream(home.join("lab/lab.md"))
            << "---\nkind: Lab\nslug: ruvi-web\nmachines:\n"
               "  - {name: box, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n---\n";
    }

    testsupport::TempDir home;
    testsupport::PlatformStandIn api;
};

Json detail() {
    return {{"slug", "ruvi-web"}, {"mode", "lesson"}, {"version", 2},
            {"owner", ""},        {"public", true},   {"machines", {{{"name", "box"}, {"image", "img:1"}}}}};
}

}  // namespace

// "web" goes to the server unexpanded: operator commands do no short-name lookup.
TEST_F(Operator, PublicAndPrivateTakeTheSlugAsTyped) {
    api.on("PATCH", "/v1/labs/*/public", Answer::json(detail()));
    auto r = run({"lab", "public", "ruvi-web"});
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.out, "ruvi-web  lesson  v2  draft  owner -  public\nmachines:\n  box  img:1\n");
    r = run({"lab", "private", "web"});
    EXPECT_EQ(r.failure, "");
    r = run({"-o", "json", "lab", "public", "ruvi-web"});
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.out.substr(0, 25), "{\n  \"slug\": \"ruvi-web\",\n ") << r.out;
    EXPECT_NE(r.out.find("\n  \"overview\": \"\"\n}\n"), std::string::npos) << r.out;

    auto reqs = api.requests();
    // The three requests are public, private, then the JSON-mode public, in that order.
    ASSERT_EQ(reqs.size(), 3u);  // no lab list: nothing is resolved
    EXPECT_EQ(reqs[0].method, "PATCH");
    EXPECT_EQ(reqs[0].target, "/v1/labs/ruvi-web/public");
    EXPECT_EQ(reqs[0].body, R"({"public":true})");
    EXPECT_EQ(reqs[1].target, "/v1/labs/web/public");
    EXPECT_EQ(reqs[1].body, R"({"public":false})");
    for (const auto& q : reqs) EXPECT_EQ(q.header("Authorization"), "Bearer op-secret");
}

TEST_F(Operator, DeleteAsksNothing) {
    // The delete runs with no prompt: nothing is fed to stdin, yet it succeeds.
    api.on("DELETE", "/v1/labs/*", Answer::json({{"slug", "ruvi-web"}, {"sessions", 4}}));
    auto r = run({"lab", "delete", "ruvi-web"});
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.out, "permanently deleted lab ruvi-web\nwith it: 4 sessions\n");
    r = run({"-o", "json", "lab", "delete", "ruvi-web"});
    EXPECT_EQ(r.out, "{\n  \"slug\": \"ruvi-web\",\n  \"sessions\": 4\n}\n");
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].target, "/v1/labs/ruvi-web");
    EXPECT_EQ(reqs[0].body, "");

    // Registering the route again replaces its answer. The 404's error text becomes the failure,
    // and nothing is printed on out.
    api.on("DELETE", "/v1/labs/*", Answer::json({{"error", "no such lab"}}, 404));
    r = run({"lab", "delete", "gone"});
    EXPECT_EQ(r.failure, "no such lab");
    EXPECT_EQ(r.out, "");
}

TEST_F(Operator, PushSharesAndOwns) {
    writeLab();
    api.on("PUT", "/v1/labs", Answer::json({{"slug", "ruvi-web"}, {"version", 5}}));
    const std::string doc =
        R"("manifest_yaml":"---\nkind: Lab\nslug: ruvi-web\nmachines:\n  - {name: box, image: \"img:1\", )"
        R"(resources: {cpus: 1, mem: 512MiB}}\n---\n")";
    std::string file = home.join("lab/lab.md");
    // --share splits on commas and keeps empty entries. --share "" still sends an empty list.
    // --owner "" sends no owner field at all.
    struct {
        std::vector<std::string> flags;
        std::string rest;
    } cases[] = {
        {{}, ""},
        {{"--share", "globex,,initech"}, R"(,"shared_with":["globex","","initech"])"},
        {{"--share", ""}, R"(,"shared_with":[])"},  // given, even empty: shared with no one
        {{"--share=globex", "--owner", "ruvi"}, R"(,"shared_with":["globex"],"owner":"ruvi")"},
        {{"--owner", ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        // Cleared on each pass, so reqs holds only this case's PUT.
        api.clearRequests();
        std::vector<std::string> args = {"lab", "push", "-f", file};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = run(args);
        EXPECT_EQ(r.failure, "");
        EXPECT_EQ(r.out, "lab ruvi-web v5\n");
        auto reqs = api.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // The manifest comes first, then shared_with, then owner, each only when the case's rest
        // has it.
        EXPECT_EQ(reqs[0].body, "{" + doc + c.rest + "}");
        EXPECT_EQ(reqs[0].header("Authorization"), "Bearer op-secret");
    }
}

TEST_F(Operator, TheGroupInOrderAndTheOperatorToken) {
    auto root = cli::Root("ruvi-admin", "operator tool");
    auto& lab = root->add(cli::LabCmd(true, true, true));
    std::vector<std::string> names;
    for (const auto& c : lab.children()) names.emplace_back(c->name());
    EXPECT_EQ(names, (std::vector<std::string>{"validate", "new", "script", "ls", "describe", "push", "publish",
                                               "unpublish", "reference", "files", "public", "private", "delete"}));
    // Each operator subcommand takes exactly one slug.
    for (const char* n : {"public", "private", "delete"}) EXPECT_EQ(lab.findChild(n)->use, std::string(n) + " <slug>");

    // Without the switches: the author form.
    auto author = cli::LabCmd();
    names.clear();
    for (const auto& c : author->children()) names.emplace_back(c->name());
    EXPECT_EQ(names, (std::vector<std::string>{"validate", "new", "script", "ls", "describe", "push", "publish",
                                               "unpublish", "reference", "files"}));
    // The author form's push has no share or owner flag, so flag() gives a falsy result.
    EXPECT_FALSE(author->findChild("push")->flag("share"));
    EXPECT_FALSE(author->findChild("push")->flag("owner"));

    env.unset("RUVI_TOKEN");
    auto r = run({"lab", "delete", "x"});
    EXPECT_EQ(r.failure, "set RUVI_TOKEN to the operator token");
    EXPECT_TRUE(api.requests().empty());
}

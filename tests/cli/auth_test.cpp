// The sign-in loop with short timings, and the texts of the auth commands.
// The binary-level tests (tests/integration) wait the real poll interval.
#include "cli/auth.h"

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "capture.h"
#include "cli/config.h"
#include "cli/globals.h"
#include "support/platform_standin.h"
#include "support/tempdir.h"
#include "support/scoped_env.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using testsupport::Answer;
using Json = base::Json;

namespace {

class Login : public ::testing::Test {
protected:
    testsupport::ScopedEnv env;
    void SetUp() override {
        env.set("HOME", home.path().c_str());
        env.set("XDG_CONFIG_HOME", home.join("xdg").c_str());
        env.set("RUVI_API", api.url().c_str());
        env.unset("RUVI_TOKEN");
        // The config tests show that a binary named ruvi-admin ignores the config file; naming it
        // ruvictl makes the stored session the one that is read back.
        cli::binary = "ruvictl";
        // Later registrations of the same route replace this one; PlatformWithoutPublicHost and
        // the per-case routes below rely on that.
        api.on("POST", "/v1/cli/sessions",
               Answer::json({{"id", "cli_0123456789"},
                             {"token", "cs-secret"},
                             {"auth_url", api.url() + "/approve/cli_0123456789"}}));
    }
    // The first field acts as the poll interval and the second as the deadline; with {10ms, 200ms}
    // the deadline case takes at least 200ms.
    base::Status login(cli::LoginTiming timing = {20ms, 5s}) {
        return cli::runLogin(base::Context::background(), out.file(), true, timing);
    }
    // Uses the same id as the created session, so every poll answer refers to the session the
    // client is waiting on.
    Json pending() { return {{"id", "cli_0123456789"}, {"state", "pending"}}; }

    testsupport::TempDir home;
    testsupport::PlatformStandIn api;
    testcli::Captured out;
};

}  // namespace

// The answers are served in order: pending, pending, approved. That makes three polls and four
// requests in all.
TEST_F(Login, PollsUntilApprovedThenStoresTheSession) {
    Json approved = {{"id", "cli_0123456789"},
                     {"state", "approved"},
                     {"user", {{"id", "u1"}, {"email", "ada@example.com"}}},
                     {"org", "acme"},
                     {"role", "owner"}};
    api.on("GET", "/v1/cli/sessions/*",
           std::vector<Answer>{Answer::json(pending()), Answer::json(pending()), Answer::json(approved)});
    auto st = login();
    ASSERT_TRUE(st) << st.error().message();
    // The waiting line is printed once even though two pending answers arrive, and it shows the id
    // cut to "cli_0123".
    EXPECT_EQ(out.text(), "Open this URL to approve ruvictl on " + base::hostName() + ":\n" + api.url() +
                              "/approve/cli_0123456789\nlogin cli_0123 is waiting for your approval\n"
                              "signed in as ada@example.com (acme, owner)\n");

    auto reqs = api.requests();
    // One POST to create the session plus three GET polls.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].body, Json({{"hostname", base::hostName()}}).dump());
    // The create call sends only the host name and no Authorization header.
    EXPECT_FALSE(reqs[0].header("Authorization"));
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].path, "/v1/cli/sessions/cli_0123456789");
        // Each poll authenticates with the token from the create answer.
        EXPECT_EQ(reqs[i].header("Authorization"), "Bearer cs-secret");
    }

    auto file = cli::LoadConfig();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->API, api.url());
    EXPECT_EQ(file->SessionID, "cli_0123456789");
    EXPECT_EQ(file->Token, "cs-secret");
    // The stored session is private: the file is 0600 and its directory is 0700.
    EXPECT_EQ(*base::fileMode(cli::ConfigPath()), 0600u);
    EXPECT_EQ(*base::fileMode(base::dirName(cli::ConfigPath())), 0700u);
}

// Only a deadline leads to a DELETE of the session. A refusal (401) or a server error stops after
// the first poll, and no case writes a config file.
TEST_F(Login, EndsOnRefusalErrorOrDeadline) {
    struct {
        const char* name;
        Answer poll;
        const char* err;
        bool deletes;
    } cases[] = {
        {"refused", Answer::json({{"error", "denied"}}, 401), "the login was refused", false},
        {"server error", Answer::text(500, "<html>oops</html>", "text/html"),
         "the platform answered HTTP 500; try again", false},
        {"never approved", Answer::json(pending()), "the login timed out after 10 minutes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api.clearRequests();
        api.on("GET", "/v1/cli/sessions/*", c.poll);
        api.on("DELETE", "/v1/cli/sessions/*", Answer::noContent());
        auto started = std::chrono::steady_clock::now();
        // A 10ms interval against a 200ms deadline allows many polls before the timeout. The
        // message still says 10 minutes, so its text does not follow the timing passed in.
        auto st = login({10ms, 200ms});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.err);
        // Whatever the failure, the session token must not appear in the error text.
        EXPECT_EQ(st.error().message().find("cs-secret"), std::string::npos);
        auto polls = api.requests("GET", "/v1/cli/sessions/*").size();
        auto deletes = api.requests("DELETE", "/v1/cli/sessions/cli_0123456789");
        if (c.deletes) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
            EXPECT_GT(polls, 2u);
            ASSERT_EQ(deletes.size(), 1u);
            EXPECT_EQ(deletes[0].header("Authorization"), "Bearer cs-secret");
        } else {
            EXPECT_EQ(polls, 1u);
            EXPECT_TRUE(deletes.empty());
        }
        // Checked for every case: a failed login leaves no config file behind.
        EXPECT_FALSE(base::fileExists(cli::ConfigPath()));
    }
}

// An empty auth_url ends the login before anything is printed and before any poll; only the create
// request is made.
TEST_F(Login, PlatformWithoutPublicHost) {
    api.on("POST", "/v1/cli/sessions", Answer::json({{"id", "cli_1"}, {"token", "t"}, {"auth_url", ""}}));
    auto st = login();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the api at " + api.url() +
                                        " has no public host, so the approval page cannot open; ask the operator "
                                        "to set RUVI_PUBLIC_HOST");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(api.requests().size(), 1u);
}

// Only owner and member map to scope lists; other roles give a null list, not an empty one.
TEST(RoleScopes, ByRole) {
    EXPECT_EQ(cli::roleScopes("owner"), (base::List<std::string>{"labs:read", "labs:write", "images:write",
                                                                 "sessions:read", "sessions:write", "keys:manage"}));
    EXPECT_EQ(cli::roleScopes("member"), (base::List<std::string>{"labs:read", "sessions:read", "sessions:write"}));
    EXPECT_TRUE(cli::roleScopes("teacher").isNull());
    EXPECT_TRUE(cli::roleScopes("personal").isNull());
}

// Scopes are joined with ", ", and the token line uses two spaces after "token:" so its value
// lines up with the scopes.
TEST(KeyCreatedText, ShowsTheSecretOnce) {
    client::Key k;
    k.ID = "key_1";
    k.Org = "acme";
    k.Name = "ci";
    k.Scopes = {"labs:read", "labs:write"};
    k.Token = "rvk_s3cret";
    EXPECT_EQ(cli::keyCreatedText(k),
              "key key_1 for acme (ci)\nscopes: labs:read, labs:write\ntoken:  rvk_s3cret\n"
              "this token is shown once and cannot be retrieved again\n");
}

// The opener is started on web pages only, without waiting for it.
TEST(OpenBrowser, RunsTheOpenerOnWebURLsOnly) {
    testsupport::ScopedEnv env;
    testsupport::TempDir dir;
    std::string log = dir.join("opened");
    std::string opener = dir.join("xdg-open");
    // The fake opener sleeps 0.2s before logging, so returning within 150ms shows that browse does
    // not wait for it.
    ASSERT_TRUE(base::writeFile(opener, "#!/bin/sh\nsleep 0.2\nprintf '%s\\n' \"$1\" >> '" + log + "'\n", 0755));
    std::string oldPath = std::getenv("PATH");
    env.set("PATH", (dir.path() + ":" + oldPath).c_str());
    auto started = std::chrono::steady_clock::now();
    // The file URL and "-x" must never reach the opener; only the https URL is logged.
    cli::browse("file:///etc/passwd");
    cli::browse("-x");
    cli::browse("https://example.test/a?b=1&c=2");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);
    // PATH can be restored at once, because the opener was already looked up when browse started
    // it.
    env.set("PATH", oldPath.c_str());
    testsupport::eventually([&] { return base::fileExists(log); });
    // The extra 50ms lets any late opener run for a rejected URL append to the log before it is
    // read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(base::readFile(log).value_or(""), "https://example.test/a?b=1&c=2\n");
}

// The opener is found on PATH only, never in the current directory through
// an empty element, and it does not see ruvictl's credential.
TEST(OpenBrowser, FoundOnPathOnlyAndWithoutTheToken) {
    testsupport::TempDir dir;
    ASSERT_TRUE(base::mkdirAll(dir.join("bin"), 0700));
    std::string log = dir.join("opened");
    // The planted opener sits in the directory the test switches into; it would run only if the
    // empty PATH element were read as the current directory.
    ASSERT_TRUE(base::writeFile(dir.join("xdg-open"), "#!/bin/sh\necho planted > '" + log + ".tmp'\n/bin/mv '" + log +
                                                          ".tmp' '" + log + "'\n",
                                0755));
    // Each opener writes to a .tmp file and then moves it into place, so the log appears complete
    // and eventually never reads half a file.
    ASSERT_TRUE(base::writeFile(dir.join("bin/xdg-open"), "#!/bin/sh\n/usr/bin/env > '" + log + ".tmp'\n/bin/mv '" + log +
                                                              ".tmp' '" + log + "'\n",
                                0755));
    std::string oldPath = std::getenv("PATH");
    auto oldDir = std::filesystem::current_path();
    // Combined with the leading ":" in PATH set below, this makes the current directory the one an
    // empty element would name.
    std::filesystem::current_path(dir.path());
    ::setenv("PATH", (":" + dir.join("bin")).c_str(), 1);
    ::setenv("RUVI_TOKEN", "rvk_secret", 1);
    ::setenv("RUVI_SEEN", "yes", 1);
    cli::browse("https://example.test/approve");
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("RUVI_TOKEN");
    ::unsetenv("RUVI_SEEN");
    std::filesystem::current_path(oldDir);
    testsupport::eventually([&] { return base::fileExists(log); });
    // The fallback text fails both checks below, so a missing opener run is reported.
    std::string env = base::readFile(log).value_or("(no opener ran)");
    EXPECT_NE(env, "planted\n");
    EXPECT_NE(env.find("RUVI_SEEN=yes\n"), std::string::npos) << env;
    // RUVI_SEEN reaches the opener while RUVI_TOKEN does not, so only the credential is removed
    // from its environment.
    EXPECT_EQ(env.find("RUVI_TOKEN"), std::string::npos) << env;
}

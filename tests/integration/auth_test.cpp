// The auth group run as a user runs it, against the platform stand-in.
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/ruvictl_test.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

// The fixture adds nothing of its own; api, home, signIn, configPath and ruvictl used by the tests
// below are inherited from PlatformTest.
class Auth : public testsupport::PlatformTest {};

// The result is dereferenced without a check, and the tests compare it with bare permission values
// such as 0600 and 0700.
mode_t modeOf(const std::string& path) { return *base::fileMode(path); }

// A stand-in for the system's URL opener that writes down what it was given.
std::string fakeOpener(const testsupport::TempDir& dir) {
    // The script appends its arguments, one line per run, to a log named after the script plus
    // ".log", so counting log lines counts opener runs.
    std::string bin = dir.join("bin");
    EXPECT_TRUE(base::mkdirAll(bin, 0755));
    EXPECT_TRUE(base::writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.log\"\n", 0755));
    return bin;
}

// Builds a CLI session record as the platform returns it. Tests pass state and role, then
// overwrite other fields. The auth_url carries &, < and > so the JSON printer's escaping shows in
// its output.
Json cliSession(const std::string& state, const std::string& role) {
    return {{"id", "cli_7f3a9c2e41"},
            {"hostname", "build-box"},
            {"state", state},
            {"user", {{"id", "u_1"}, {"email", "ada@example.com"}}},
            {"org", "acme"},
            {"role", role},
            {"created_at", "2026-03-01T10:00:00Z"},
            {"approved_at", "2026-03-01T10:00:02.5Z"},
            {"last_used_at", nullptr},
            {"token", "cs-token"},
            {"auth_url", "https://app.example.test/cli/approve?c=1&d=<2>"}};
}

}  // namespace

// Both logins wait the real poll interval once, side by side.
TEST_F(Auth, LoginOpensTheBrowserOrNotAndPollsOnce) {
    // The percent-escaped space lets the test check that the URL is printed and handed to the
    // opener unchanged.
    const std::string url = api.url() + "/cli/approve?session=cli_9d8e7f6a55&code=a%20b";
    auto created = Answer::json({{"id", "cli_9d8e7f6a55"}, {"token", "new-secret"}, {"auth_url", url}});
    std::string bin = fakeOpener(home);
    // Putting the fake opener's directory first makes ruvictl run it instead of any system opener.
    std::string path = bin + ":/usr/bin:/bin";
    std::string log = bin + "/xdg-open.log";
    // The prompt and the create body name this machine's host name, so it is read at run time
    // rather than written in.
    std::string host = base::hostName();
    // Only the first eight characters of the session id are shown: "cli_9d8e7f6a55" becomes
    // "cli_9d8e".
    std::string waiting =
        "Open this URL to approve ruvictl on " + host + ":\n" + url + "\nlogin cli_9d8e is waiting for your approval\n";

    // Signed in already, against another address: the new sign-in replaces
    // the old one and leaves it unrevoked.
    signIn("cli_old", "old-secret", "https://elsewhere.example.test");
    // Loosening the file to 0644 makes the login print its warning about others reading it; later
    // checks show the rewritten file back at 0600.
    ASSERT_EQ(::chmod(configPath().c_str(), 0644), 0);
    api.on("POST", "/v1/cli/sessions", created);
    Json approved = cliSession("approved", "owner");
    approved["id"] = "cli_9d8e7f6a55";
    // The first poll already answers approved, so this login finishes after a single GET.
    api.on("GET", "/v1/cli/sessions/cli_9d8e7f6a55", Answer::json(approved));

    // The second login fails at its first poll with the platform's 500.
    testsupport::PlatformStandIn api2;
    testsupport::TempDir home2;
    api2.on("POST", "/v1/cli/sessions", created);
    // The 500 answer has an HTML body; the expected error text shows that body is not echoed to
    // the user.
    api2.on("GET", "/v1/cli/sessions/*", Answer::text(500, "<html>busy</html>", "text/html"));

    // Both results live outside the thread; the lambda captures by reference and writes noBrowser,
    // which is read only after join.
    testsupport::RunResult withBrowser, noBrowser;
    auto started = std::chrono::steady_clock::now();
    // Running both logins side by side costs one poll interval in wall time; the elapsed check
    // below shows the interval was waited and not skipped.
    std::thread other([&] {
        testsupport::RunRequest req;
        req.args = {"auth", "login", "--no-browser"};
        // runRuvictl is called directly, so HOME, RUVI_API and PATH are set here to point this run
        // at home2 and api2 only.
        req.env = {{"HOME", home2.path()}, {"RUVI_API", api2.url()}, {"PATH", path}};
        noBrowser = testsupport::runRuvictl(req);
    });
    // Without --no-browser this login runs the opener.
    withBrowser = ruvictl({"auth", "login"}, {{"PATH", path}});
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    EXPECT_EQ(withBrowser.status, 0) << withBrowser.err << withBrowser.failure;
    EXPECT_EQ(withBrowser.out, waiting + "signed in as ada@example.com (acme, owner)\n");
    // The warning names the config path twice, once as the loose file and once in the suggested
    // chmod command.
    EXPECT_EQ(withBrowser.err,
              "warning: " + configPath() + " is readable by others, run chmod 600 " + configPath() + "\n");
    // value_or gives a recognisable text when the log was never created, that is, when the opener
    // never ran.
    EXPECT_EQ(base::readFile(log).value_or("(no opener run)"), url + "\n");
    // The config now holds the fixture's address and the new session, replacing the other address
    // and the old session.
    EXPECT_EQ(base::readFile(configPath()).value_or(""),
              "api: \"" + api.url() + "\"\nsession_id: \"cli_9d8e7f6a55\"\ntoken: \"new-secret\"\n");
    EXPECT_EQ(modeOf(configPath()), 0600u);
    EXPECT_EQ(modeOf(home.join("xdg/ruvictl")), 0700u);
    auto reqs = api.requests();
    // Exactly two requests: the create and one poll, with no DELETE for the replaced session.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/cli/sessions");
    // The create body carries only the host name.
    EXPECT_EQ(reqs[0].body, "{\"hostname\":\"" + host + "\"}");
    // The create goes out without credentials; the poll after it uses the token that the create
    // returned.
    EXPECT_FALSE(reqs[0].header("Authorization"));
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/v1/cli/sessions/cli_9d8e7f6a55");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer new-secret");

    EXPECT_EQ(noBrowser.status, 1) << noBrowser.failure;
    EXPECT_EQ(noBrowser.out, waiting);
    EXPECT_EQ(noBrowser.err, "the platform answered HTTP 500; try again\n");
    // One poll only: the 500 ends the login instead of a retry.
    EXPECT_EQ(api2.requests("GET", "/v1/cli/sessions/*").size(), 1u);
    EXPECT_TRUE(api2.requests("DELETE", "/**").empty());
    // The failed login leaves no config file in its home.
    EXPECT_FALSE(base::fileExists(home2.join(".config/ruvictl/config.yaml")));
    // Only the first login ran the opener.
    EXPECT_EQ(base::readFile(log).value_or(""), url + "\n");
}

// Without a stored sign-in whoami only names the credential kind. Traced from the cases:
// "rvk_1234abcd" starts with "rvk_" and is reported as a key, while "operator-secret" and "rvk"
// are reported as an operator token; -o json does not change this output.
TEST_F(Auth, WhoamiFromTheEnvironmentOrNoneAsksNothing) {
    struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* out;
    } cases[] = {
        {{"auth", "whoami"}, {{"RUVI_TOKEN", "rvk_1234abcd"}}, "key from RUVI_TOKEN\n"},
        {{"-o", "json", "auth", "whoami"}, {{"RUVI_TOKEN", "rvk_1234abcd"}}, "key from RUVI_TOKEN\n"},
        {{"auth", "whoami"}, {{"RUVI_TOKEN", "operator-secret"}}, "operator token from RUVI_TOKEN\n"},
        {{"auth", "whoami", "-o", "json"}, {{"RUVI_TOKEN", "rvk"}}, "operator token from RUVI_TOKEN\n"},
        {{"auth", "whoami"}, {}, "not signed in\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
        auto r = ruvictl(c.args, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // None of the cases contacts the platform.
    EXPECT_TRUE(api.requests().empty());
}

// The default signIn stores session cli_7f3a9c2e41, whose id the GET below carries.
TEST_F(Auth, WhoamiOfASignedInSession) {
    signIn();
    struct {
        const char* role;
        Json user;
        const char* second;
    } cases[] = {
        {"owner",
         {{"id", "u_1"}, {"email", "ada@example.com"}},
         "user ada@example.com, organisation acme, role owner\n"},
        {"personal", {{"id", "u_1"}, {"email", "ada@example.com"}}, "user ada@example.com, own account acme\n"},
        {"member", nullptr, "user , organisation acme, role member\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        Json s = cliSession("approved", c.role);
        // A null user still succeeds and prints an empty email, as the member case shows.
        s["user"] = c.user;
        api.on("GET", "/v1/cli/sessions/*", Answer::json(s));
        auto r = ruvictl({"auth", "whoami"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The first line names the session by its first eight characters and the platform address;
        // the second depends on the role, with "personal" printed as an own account.
        EXPECT_EQ(r.out, "cli session cli_7f3a on " + api.url() + "\n" + c.second);
        EXPECT_EQ(r.err, "");
    }
    auto reqs = api.requests();
    // One GET per case, three in all.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/v1/cli/sessions/cli_7f3a9c2e41");
    testsupport::expectBearer(reqs, "cs-token");
}

// The record as the platform sent it, its token blanked, in the printer's
// form: declared key order, HTML-safe escaping, times, nulls.
TEST_F(Auth, WhoamiAsJSON) {
    // The expected output also prints revoked_at as null although the record lacks it, since the
    // printer keeps its declared keys; the token is printed empty.
    signIn();
    api.on("GET", "/v1/cli/sessions/*", Answer::json(cliSession("approved", "owner")));
    auto r = ruvictl({"-o", "json", "auth", "whoami"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({
  "id": "cli_7f3a9c2e41",
  "hostname": "build-box",
  "state": "approved",
  "user": {
    "id": "u_1",
    "email": "ada@example.com"
  },
  "org": "acme",
  "role": "owner",
  "created_at": "2026-03-01T10:00:00Z",
  "approved_at": "2026-03-01T10:00:02.5Z",
  "last_used_at": null,
  "revoked_at": null,
  "token": "",
  "auth_url": "https://app.example.test/cli/approve?c=1\u0026d=\u003c2\u003e"
}
)");
    // The session token appears nowhere in the output.
    EXPECT_EQ(r.out.find("cs-token"), std::string::npos);
}

// One fixed answer serves every case, so the printed text stays the same and only the request body
// varies with the role.
TEST_F(Auth, TokenMintsAKeyScopedByRole) {
    signIn();
    api.on("POST", "/v1/keys",
           Answer::json({{"id", "key_51"},
                         {"org", "acme"},
                         {"name", "ruvictl@build-box"},
                         {"scopes", {"labs:read", "keys:manage"}},
                         {"token", "rvk_minted"}}));
    // Owner gets six scopes and member three; an unknown role such as teacher sends scopes as
    // null. An empty session hostname makes the default name fall back to ruvictl@ plus this
    // machine's host name, and --name replaces it, escaped like other strings.
    struct {
        const char* role;
        const char* hostname;
        std::vector<std::string> flags;
        std::string body;
    } cases[] = {
        {"owner",
         "build-box",
         {},
         R"({"org":"acme","name":"ruvictl@build-box","scopes":["labs:read","labs:write","images:write",)"
         R"("sessions:read","sessions:write","keys:manage"]})"},
        {"member",
         "build-box",
         {"--name", "ci <nightly>"},
         R"({"org":"acme","name":"ci \u003cnightly\u003e","scopes":["labs:read","sessions:read","sessions:write"]})"},
        {"teacher", "", {}, R"({"org":"acme","name":"ruvictl@)" + base::hostName() + R"(","scopes":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        // Clearing per case keeps indexes 0 and 1 pointing at this run's requests.
        api.clearRequests();
        Json s = cliSession("approved", c.role);
        s["hostname"] = c.hostname;
        api.on("GET", "/v1/cli/sessions/cli_7f3a9c2e41", Answer::json(s));
        std::vector<std::string> args = {"auth", "token"};
        // Extra flags follow the subcommand.
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = ruvictl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "key key_51 for acme (ruvictl@build-box)\nscopes: labs:read, keys:manage\ntoken:  rvk_minted\n"
                  "this token is shown once and cannot be retrieved again\n");
        EXPECT_EQ(r.err, "");
        auto reqs = api.requests();
        // The session is read first to learn org, role and hostname, then the key is created.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].target, "/v1/cli/sessions/cli_7f3a9c2e41");
        EXPECT_EQ(reqs[1].method, "POST");
        EXPECT_EQ(reqs[1].target, "/v1/keys");
        EXPECT_EQ(reqs[1].body, c.body);
        testsupport::expectBearer(reqs, "cs-token");
    }
}

// An environment token is refused here; token needs a stored CLI sign-in, and with neither the
// message also offers RUVI_TOKEN.
TEST_F(Auth, TokenNeedsAStoredSignIn) {
    auto r = ruvictl({"auth", "token"}, {{"RUVI_TOKEN", "rvk_env"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "auth token needs a signed-in cli: run ruvictl auth login\n");
    r = ruvictl({"auth", "token"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "not signed in: run ruvictl auth login, or set RUVI_TOKEN\n");
    EXPECT_TRUE(api.requests().empty());
}

// A 204 and a 401 saying the session is already revoked both count as signed out; a 503 prints the
// platform's error text, exits 1 and keeps the stored sign-in.
TEST_F(Auth, LogoutRevokesAndForgets) {
    struct {
        const char* name;
        Answer answer;
        int status;
        const char* out;
        const char* err;
        bool forgets;
    } cases[] = {
        {"revoked now", Answer::noContent(), 0, "signed out\n", "", true},
        {"revoked before", Answer::json({{"error", "session revoked"}}, 401), 0, "signed out\n", "", true},
        {"platform fails", Answer::json({{"error", "try later"}}, 503), 1, "", "try later\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signIn("cli_7f3a9c2e41", "cs-token", "https://elsewhere.example.test");
        api.clearRequests();
        api.on("DELETE", "/v1/cli/sessions/*", c.answer);
        auto r = ruvictl({"auth", "logout"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // RUVI_API wins over the file's address, also for the file's token.
        auto reqs = api.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, "/v1/cli/sessions/cli_7f3a9c2e41");
        testsupport::expectBearer(reqs, "cs-token");
        // Forgetting empties session_id and token but keeps the stored address.
        EXPECT_EQ(base::readFile(configPath()).value_or(""),
                  c.forgets ? "api: \"https://elsewhere.example.test\"\nsession_id: \"\"\ntoken: \"\"\n"
                            : "api: \"https://elsewhere.example.test\"\nsession_id: \"cli_7f3a9c2e41\"\ntoken: "
                              "\"cs-token\"\n");
    }

    // Signed out already: logout concerns the stored sign-in only.
    signIn("", "", "https://elsewhere.example.test");
    api.clearRequests();
    auto r = ruvictl({"auth", "logout"}, {{"RUVI_TOKEN", "rvk_env"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "not signed in\n");
    EXPECT_TRUE(api.requests().empty());
}

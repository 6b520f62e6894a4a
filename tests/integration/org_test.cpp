// The organisation commands, run as a person runs them: their text and
// JSON, --yes, the y/N question on a real terminal, and the refusal without
// one.
#include <gtest/gtest.h>

#include "base/json.h"
#include "buildinfo/version.h"
#include "support/pty.h"
#include "support/ruvictl_test.h"

namespace {

using base::Json;
using testsupport::Answer;
using testsupport::RunResult;

// A signed-in owner of acme, with one class and two members.
class Org : public testsupport::PlatformTest {
protected:
    // The session lookup answers with org acme and role owner. Class c2 has only an id and a name,
    // so its counts and creation time fall back to defaults. Members u1 and u2 give the usernames
    // that commands resolve to ids.
    void SetUp() override {
        signIn();
        api.on("GET", "/v1/cli/sessions/cli_7f3a9c2e41",
               Answer::json({{"id", "cli_7f3a9c2e41"}, {"state", "approved"}, {"org", "acme"}, {"role", "owner"}}));
        api.on("GET", "/v1/orgs/acme/classes",
               Answer::json({{"classes",
                              {{{"id", "c1"},
                                {"name", "Year 9"},
                                {"student_count", 2},
                                {"teacher_count", 1},
                                {"lab_count", 3},
                                {"created_at", "2026-01-05T08:00:00Z"}},
                               {{"id", "c2"}, {"name", "Year 10"}}}}}));
        api.on("GET", "/v1/orgs/acme/members",
               Answer::json({{"members",
                              {{{"user_id", "u1"}, {"username", "ada"}, {"role", "teacher"}},
                               {{"user_id", "u2"}, {"username", "bob"}, {"role", "member"}}}}}));
        api.on("GET", "/v1/orgs/acme", Answer::json({{"name", "acme"}, {"description", "We teach"}}));
    }

    // Requests that change something.
    std::vector<testsupport::RecordedRequest> changes() const {
        std::vector<testsupport::RecordedRequest> out;
        // GET requests are left out, so looking up classes or members never counts as a change.
        for (auto& r : api.requests())
            if (r.method != "GET") out.push_back(r);
        return out;
    }
    // A command that succeeded: status 0, nothing on stderr, and exactly the given stdout.
    static void expectDone(const RunResult& r, const std::string& out) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, out);
    }

    // ruvictl with standard input a terminal on which input is typed.
    RunResult onTerminal(std::vector<std::string> args, std::string input) {
        // Only standard input is a terminal, so stdout and stderr are captured as plain text.
        // failure stays empty when the run itself worked, and the 20 seconds bound a run left
        // waiting for input.
        testsupport::RunRequest req;
        req.args = std::move(args);
        req.env = env();
        req.dir = home.path();
        req.input = std::move(input);
        req.timeout = std::chrono::seconds(20);
        auto r = testsupport::runOnTerminals(RUVICTL_BINARY, req, {.out = false, .err = false, .in = true});
        EXPECT_EQ(r.failure, "");
        return r;
    }
};

TEST_F(Org, ClassCommands) {
    // c2 prints zero counts because its record gives none.
    expectDone(ruvictl({"class", "ls"}),
               "c1  Year 9  2 students  1 teachers  3 labs\n"
               "c2  Year 10  0 students  0 teachers  0 labs\n");
    auto json = ruvictl({"-o", "json", "class", "ls"});
    EXPECT_EQ(json.status, 0) << json.err;
    // In JSON the missing counts are 0 and the missing created_at is the zero time.
    EXPECT_EQ(Json::parse(json.out)["classes"][1], Json::parse(R"({"id":"c2","name":"Year 10","student_count":0,
        "teacher_count":0,"lab_count":0,"created_at":"0001-01-01T00:00:00Z"})"));

    api.on("POST", "/v1/orgs/acme/classes", Answer::json({{"id", "c9"}, {"name", "Year 11"}}));
    api.on("PATCH", "/v1/orgs/acme/classes/c2", Answer::json({{"id", "c2"}, {"name", "Year 10b"}}));
    api.on("PUT", "/v1/orgs/acme/classes/c1/**", Answer::noContent());
    // For u1 the test expects this refusal rather than the empty answer of the wildcard route.
    api.on("PUT", "/v1/orgs/acme/classes/c1/people/u1", Answer::json({{"error", "already in the class"}}, 409));
    expectDone(ruvictl({"class", "create", "Year 11", "--yes"}), "created Year 11 c9\n");
    expectDone(ruvictl({"-o", "json", "class", "create", "Year 11", "--yes"}),
               "{\n  \"id\": \"c9\",\n  \"name\": \"Year 11\"\n}\n");
    // "year 10" finds Year 10 regardless of case and renames c2.
    expectDone(ruvictl({"class", "rename", "year 10", "Year 10b", "--yes"}), "renamed to Year 10b\n");
    // One member failing does not fail the command: the text says who.
    expectDone(ruvictl({"class", "add", "c1", "bob", "ada", "--yes"}), "done bob\nfailed ada: already in the class\n");
    // The labs go first, in the order given, then the course; each gets its own line.
    expectDone(ruvictl({"class", "assign", "Year 9", "--lab", "web", "--course", "intro", "--lab", "dns", "--yes"}),
               "done web\ndone dns\ndone intro\n");
    std::vector<std::string> sent;
    for (const auto& r : changes()) sent.push_back(r.method + " " + r.path + " " + r.body);
    // The changes arrive in this order: both creates, the rename, the members u2 then u1 as typed,
    // the two labs, then the course. The PUT bodies are empty.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "POST /v1/orgs/acme/classes {\"name\":\"Year 11\"}",
                        "POST /v1/orgs/acme/classes {\"name\":\"Year 11\"}",
                        "PATCH /v1/orgs/acme/classes/c2 {\"name\":\"Year 10b\"}",
                        "PUT /v1/orgs/acme/classes/c1/people/u2 ",
                        "PUT /v1/orgs/acme/classes/c1/people/u1 ",
                        "PUT /v1/orgs/acme/classes/c1/labs/web ",
                        "PUT /v1/orgs/acme/classes/c1/labs/dns ",
                        "PUT /v1/orgs/acme/classes/c1/courses/intro ",
                    }));
    testsupport::expectBearer(api.requests(), "cs-token");

    api.clearRequests();
    expectRefusal(ruvictl({"class", "add", "c1"}), "requires at least 2 arg(s), only received 1");
    expectRefusal(ruvictl({"class", "assign", "c1", "--yes"}), "name at least one lab or course");
    // An unknown class is refused with the names of the classes the user can see.
    expectRefusal(ruvictl({"class", "rename", "nope", "x", "--yes"}),
                  "no class \"nope\"; the classes you can see: Year 9, Year 10");
    EXPECT_TRUE(changes().empty());
}

TEST_F(Org, ShowCommandsPrintJSONInTextModeToo) {
    api.on("GET", "/v1/orgs/acme/classes/c1", Answer::json({{"id", "c1"}, {"name", "Year 9"}}));
    api.on("GET", "/v1/orgs/acme/classes/c1/progress", Answer::json({{"progress", Json::array()}}));
    api.on("GET", "/v1/orgs/acme/classes/c1/sessions", Answer::json({{"sessions", Json::array()}}));
    // Every org section answers 403, so org show must report each refusal instead of failing.
    for (const char* section : {"quotas", "invitations", "join-links", "exam-rules"})
        api.on("GET", std::string("/v1/orgs/acme/") + section, Answer::json({{"error", "owners only"}}, 403));
    auto show = ruvictl({"class", "show", "year 9"});
    EXPECT_EQ(show.status, 0) << show.err;
    // class show prints JSON even in text mode. Sections with no answer, and the empty progress
    // list, print as null.
    EXPECT_EQ(Json::parse(show.out)["class"], Json::parse(R"({"id":"c1","name":"Year 9","people":null,"labs":null,
        "courses":null,"progress":null,"live":null})"));
    auto org = ruvictl({"org", "show"});
    EXPECT_EQ(org.status, 0) << org.err;
    Json o = Json::parse(org.out);
    EXPECT_EQ(o["description"], "We teach");
    ASSERT_EQ(o["refused"].size(), 4u) << org.out;
    // The refused map uses underscores where the routes use dashes.
    for (const char* section : {"quotas", "invitations", "join_links", "exam_rules"})
        EXPECT_EQ(o["refused"][section], "owners only") << section;
    EXPECT_EQ(org.out.substr(0, 4), "{\n  ");
    // join-link ls and exam-rules ls print the same document as org show, and -o json changes
    // nothing.
    EXPECT_EQ(ruvictl({"join-link", "ls"}).out, org.out);
    EXPECT_EQ(ruvictl({"exam-rules", "ls"}).out, org.out);
    EXPECT_EQ(ruvictl({"-o", "json", "org", "show"}).out, org.out);
}

TEST_F(Org, InviteSaysWhatHappenedToEachAddress) {
    // Covers each kind of result: emailed; not emailed but with a token, which prints an accept
    // link built from the platform's address; not emailed with no token; and skipped with a
    // reason.
    api.on("POST", "/v1/orgs/acme/invitations",
           Answer::json({{"results",
                          {{{"email", "a@x.org"}, {"outcome", "invited"}, {"email_sent", true}},
                           {{"email", "b@x.org"}, {"outcome", "invited"}, {"token", "tok-b"}},
                           {{"email", "c@x.org"}, {"outcome", "invited"}},
                           {{"email", "d@x.org"}, {"outcome", "skipped"}, {"reason", "already a member"}}}}}));
    auto r = ruvictl({"invite", "a@x.org", "b@x.org", "c@x.org", "D@x.org", "d@x.org", "--role", "teacher", "--class",
                      "Year 9", "--yes"});
    expectDone(r,
               "invited a@x.org (emailed)\n"
               "invited b@x.org (not emailed) accept: " +
                   api.url() +
                   "/invite?token=tok-b\n"
                   "invited c@x.org (not emailed)\n"
                   "skipped d@x.org already a member\n");
    auto sent = api.requests("POST", "/v1/orgs/acme/invitations");
    ASSERT_EQ(sent.size(), 1u);
    // Five addresses are typed and four are sent. The second of two addresses that differ only in
    // case is dropped and the first spelling is kept. Class Year 9 becomes class_id c1.
    EXPECT_EQ(sent[0].json(),
              Json::parse(R"({"emails":["a@x.org","b@x.org","c@x.org","D@x.org"],"role":"teacher","class_id":"c1"})"));
    auto json = ruvictl({"-o", "json", "invite", "a@x.org", "--yes"});
    EXPECT_EQ(
        Json::parse(json.out)["note"],
        "Some invitations were not emailed. Send each its link yourself; a link with none is on the Members page.");
    api.clearRequests();
    // A role outside the three allowed ones is refused before any request.
    expectRefusal(ruvictl({"invite", "x@y", "--role", "admin", "--yes"}),
                  "role \"admin\" is not member, teacher or owner");
    EXPECT_TRUE(changes().empty());
}

TEST_F(Org, MemberCommands) {
    api.on("GET", "/v1/orgs/acme/members/u2/labs", Answer::json({{"labs", {{{"slug", "web"}}, {{"slug", "dns"}}}}}));
    api.on("GET", "/v1/orgs/acme/members/u1/labs", Answer::json({{"labs", Json::array()}}));
    api.on("PUT", "/v1/orgs/acme/members/u2/labs/web", Answer::noContent());
    api.on("PATCH", "/v1/orgs/acme/members/u2", Answer::noContent());
    // The upper-case BOB finds member u2.
    expectDone(ruvictl({"member", "labs", "BOB"}), "web\ndns\n");
    // A member with no labs prints an empty line.
    expectDone(ruvictl({"member", "labs", "ada"}), "\n");
    expectDone(ruvictl({"member", "assign", "bob", "web", "--yes"}), "done\n");
    expectDone(ruvictl({"member", "extra-time", "bob", "+15", "--yes"}), "done\n");
    // -- ends the flags, so -5 is read as the percent and not as a flag.
    expectDone(ruvictl({"-o", "json", "member", "extra-time", "--yes", "--", "bob", "-5"}), "{\n  \"ok\": true\n}\n");
    auto times = api.requests("PATCH", "/v1/orgs/acme/members/u2");
    ASSERT_EQ(times.size(), 2u);
    // A leading + is accepted and not sent.
    EXPECT_EQ(times[0].body, R"({"extra_time_percent":15})");
    EXPECT_EQ(times[1].body, R"({"extra_time_percent":-5})");
    EXPECT_EQ(api.requests("PUT", "/v1/orgs/acme/members/u2/labs/web").size(), 1u);

    api.clearRequests();
    // A fraction, a word, nothing, two signs, and a number too big for 64 bits are all refused.
    for (std::string bad : {"12.5", "ten", "", "+-3", "99999999999999999999"})
        expectRefusal(ruvictl({"member", "extra-time", "bob", bad, "--yes"}),
                      "percent \"" + bad + "\" is not a whole number");
    expectRefusal(ruvictl({"member", "assign", "carol", "web", "--yes"}), "not members of acme: carol");
    // A slug with an upper-case letter is refused before any request.
    expectRefusal(ruvictl({"member", "assign", "bob", "Web", "--yes"}), "\"Web\" is not a lab slug");
    EXPECT_TRUE(changes().empty());
}

TEST_F(Org, JoinLinkExamRulesAndDescription) {
    api.on("POST", "/v1/orgs/acme/join-links",
           Answer::json(
               {{"label", "Open day"}, {"max_uses", 3}, {"expires_at", "2026-06-01T10:00:00Z"}, {"token", "j1"}}));
    // --expires is sent as typed, offset included, and the class year 9 becomes c1.
    expectDone(ruvictl({"join-link", "create", "--label", "Open day", "--max-uses", "3", "--expires",
                        "2026-06-01T12:00:00+02:00", "--class", "year 9", "--yes"}),
               api.url() + "/join?token=j1\n");
    expectDone(ruvictl({"join-link", "create", "--yes"}), api.url() + "/join?token=j1\n");
    auto links = api.requests("POST", "/v1/orgs/acme/join-links");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].json(), Json::parse(R"({"label":"Open day","max_uses":3,
        "expires_at":"2026-06-01T12:00:00+02:00","class_id":"c1"})"));
    // With no flags the body is an empty object.
    EXPECT_EQ(links[1].body, "{}");

    api.on("GET", "/v1/orgs/acme/exam-rules",
           Answer::json({{"exam_rules", {{{"lab_slug", "exam-1"}, {"attempts", 3}, {"pass_mark", 60}}}}}));
    api.on("PUT", "/v1/orgs/acme/exam-rules/exam-1", [](const testsupport::RecordedRequest& r) {
        Json a = r.json();
        a["lab_slug"] = "exam-1";
        a["cleared"] = false;
        return Answer::json(a);
    });
    // A flag set to 0 is a rule given; one left out keeps its value.
    auto set = ruvictl({"exam-rules", "set", "exam-1", "--attempts", "0", "--closes", "2026-06-02T00:00:00Z", "--yes"});
    EXPECT_EQ(set.status, 0) << set.err;
    // attempts 0 is kept as given, closes_at comes from the flag, and pass_mark 60 comes from the
    // stored rule. The printed result leaves out nulls and cleared, and shows lab_slug as lab.
    EXPECT_EQ(Json::parse(set.out),
              Json::parse(R"({"lab":"exam-1","attempts":0,"closes_at":"2026-06-02T00:00:00Z","pass_mark":60})"));
    expectDone(ruvictl({"exam-rules", "set", "exam-1", "--pass-mark", "75", "--yes"}),
               "{\n  \"lab\": \"exam-1\",\n  \"attempts\": 3,\n  \"pass_mark\": 75\n}\n");
    auto rules = api.requests("PUT", "/v1/orgs/acme/exam-rules/exam-1");
    ASSERT_EQ(rules.size(), 2u);
    // Each PUT carries all four rules: the flags given, the stored values for the rest, and null
    // where the stored rule has none.
    EXPECT_EQ(rules[0].body, R"({"attempts":0,"opens_at":null,"closes_at":"2026-06-02T00:00:00Z","pass_mark":60})");
    EXPECT_EQ(rules[1].body, R"({"attempts":3,"opens_at":null,"closes_at":null,"pass_mark":75})");

    api.on("PATCH", "/v1/orgs/acme", Answer::json({{"name", "acme"}}));
    expectDone(ruvictl({"org", "describe", "We teach networks", "--yes"}), "done\n");
    EXPECT_EQ(api.requests("PATCH", "/v1/orgs/acme")[0].body, R"({"description":"We teach networks"})");

    api.clearRequests();
    // Neither a phrase nor month 13 parses as a time, and a set with no rule flag is refused as
    // well.
    expectRefusal(ruvictl({"join-link", "create", "--expires", "next week", "--yes"}),
                  "--expires \"next week\" is not an RFC 3339 time");
    expectRefusal(ruvictl({"exam-rules", "set", "exam-1", "--opens", "2026-13-01", "--yes"}),
                  "--opens \"2026-13-01\" is not an RFC 3339 time");
    expectRefusal(ruvictl({"exam-rules", "set", "exam-1", "--yes"}),
                  "name at least one rule; removing rules is done in the web app");
    // No refusal in this test sends a change.
    EXPECT_TRUE(changes().empty());
}

TEST_F(Org, WithoutATerminalAChangeNeedsYes) {
    const std::string question = "Create the class \"Year 11\" in acme?";
    // Standard input from a pipe, even one saying yes, cannot answer.
    testsupport::RunRequest req;
    req.args = {"class", "create", "Year 11"};
    req.env = env();
    // The input says yes, but it comes through a pipe.
    req.input = "y\n";
    auto piped = testsupport::runRuvictl(req);
    // A pipe is never asked the question; the refusal names it and suggests --yes.
    expectRefusal(piped, "not done: " + question + " Run it in a terminal to answer, or add --yes");
    expectRefusal(ruvictl({"org", "describe", "x"}),
                  "not done: Change acme's description from \"We teach\" to \"x\"? Run it in a terminal to answer, "
                  "or add --yes");
    // A character device that is no terminal is asked, and gives no answer.
    for (const char* device : {"/dev/null", "/dev/zero"}) {
        testsupport::RunRequest sh;
        // sh's $0 is the ruvictl binary, so exec runs it with standard input redirected from the
        // device.
        sh.args = {"-c", std::string("exec \"$0\" class create 'Year 11' < ") + device, RUVICTL_BINARY};
        sh.env = env();
        auto r = testsupport::run("/bin/sh", sh);
        EXPECT_EQ(r.status, 1) << device;
        // Unlike a pipe, the device is asked the question, no yes comes back, and the command ends
        // with "not done".
        EXPECT_EQ(r.err, question + "\nProceed? [y/N] not done\n") << device;
    }
    EXPECT_TRUE(changes().empty());
}

TEST_F(Org, AtATerminalOnlyYesApproves) {
    api.on("POST", "/v1/orgs/acme/classes", Answer::json({{"id", "c9"}, {"name", "Year 11"}}));
    const std::string asked = "Create the class \"Year 11\" in acme?\nProceed? [y/N] ";
    struct {
        std::string typed;
        bool approved;
    } cases[] = {
        {"y\n", true}, {" YES \n", true}, {"Yes\nn\n", true}, {"n\n", false},
        {"\n", false}, {"\x04", false},   {"yess\n", false},  {"no\ny\n", false},
    };
    for (const auto& c : cases) {
        // Names the typed input in any failure message.
        SCOPED_TRACE(testing::PrintToString(c.typed));
        api.clearRequests();
        auto r = onTerminal({"class", "create", "Year 11"}, c.typed);
        if (c.approved) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, asked);
            EXPECT_EQ(r.out, "created Year 11 c9\n");
            EXPECT_EQ(changes().size(), 1u);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, asked + "not done\n");
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(changes().empty());
        }
    }
    // --yes asks nothing, even at a terminal.
    auto yes = onTerminal({"class", "create", "Year 11", "--yes"}, "n\n");
    // With --yes the n typed at the terminal is never read, and nothing is printed to stderr.
    EXPECT_EQ(yes.status, 0);
    EXPECT_EQ(yes.err, "");
}

TEST_F(Org, TheCommandsNeedASignedInAuthor) {
    // A token with the API-key prefix is refused for these commands.
    std::string key = std::string(buildinfo::apiKeyPrefix()) + "abc";
    expectRefusal(ruvictl({"class", "ls"}, {{"RUVI_TOKEN", key}}),
                  "this needs a signed-in author, not an API key: run ruvictl auth login");
    // Without the config there is no sign-in at all, and both reading and changing commands
    // refuse.
    std::filesystem::remove(configPath());
    expectRefusal(ruvictl({"org", "show"}), "not signed in: run ruvictl auth login, or set RUVI_TOKEN");
    expectRefusal(ruvictl({"class", "create", "x", "--yes"}),
                  "not signed in: run ruvictl auth login, or set RUVI_TOKEN");
    EXPECT_TRUE(changes().empty());
}

}  // namespace

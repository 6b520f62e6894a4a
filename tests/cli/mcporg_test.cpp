// The organisation tools' own rules, in process: the command lines and
// questions they build, the checks of their input, the class and member
// lookups, and the filters of the reads.
#include "cli/mcporg.h"

#include <gtest/gtest.h>

#include "base/quote.h"
#include "cli/mcp.h"
#include "support/platform_standin.h"

namespace {

using base::Json;
using testsupport::Answer;

// One background context serves every tool call in this file.
const base::Context bg = base::Context::background();

// Only valid times are passed, so the result is taken without checking.
base::Time at(const char* s) { return base::Time::parseRFC3339(s).value(); }

TEST(OrgText, CommandLinesQuoteOnlyWhatAShellWouldRead) {
    struct {
        std::string in, want;
    } cases[] = {
        {"web-101", "web-101"},
        {"ada.lovelace@example.com", "ada.lovelace@example.com"},
        {"a_b:c/d+e,f=g", "a_b:c/d+e,f=g"},
        {"Year 9", "'Year 9'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"$(rm -rf ~)", "'$(rm -rf ~)'"},
        {"50%", "'50%'"},
    };
    // Letters, digits and the punctuation above stay bare; anything else goes in single quotes,
    // and an apostrophe closes the quote, is backslash-escaped and reopens it, as "it's" shows.
    for (const auto& c : cases) EXPECT_EQ(cli::shellArg(c.in), c.want) << c.in;
    // command prefixes ruvictl and passes each argument through shellArg.
    EXPECT_EQ(cli::command({"class", "create", "Year 9"}), "ruvictl class create 'Year 9'");
    // quoted wraps each item in double quotes, backslash-escapes inner double quotes and joins the
    // items with a comma and space.
    EXPECT_EQ(cli::quoted({"a", "b \"c\""}), R"("a", "b \"c\"")");
}

TEST(OrgText, RulesTimesAndWhoSees) {
    EXPECT_EQ(cli::showTime(std::nullopt), "none");
    // Times are shown in UTC without the fraction: 09:30:00.5+02:00 becomes 07:30:00Z.
    EXPECT_EQ(cli::showTime(at("2026-03-01T09:30:00.5+02:00")), "2026-03-01T07:30:00Z");
    EXPECT_EQ(cli::showInt(std::nullopt), "none");
    // Zero is a value and prints as 0; only an absent value prints none.
    EXPECT_EQ(cli::showInt(0), "0");
    EXPECT_EQ(cli::whoSees(0), "It has no students yet.");
    EXPECT_EQ(cli::whoSees(1), "Its 1 student will see them.");
    EXPECT_EQ(cli::whoSees(12), "Its 12 students will see them.");

    client::ExamRules current;
    current.LabSlug = "exam-1";
    current.Attempts = 3;
    current.PassMark = 60;
    // Attempts and opens are given; closes and pass mark are left out.
    cli::examRulesIn in{"exam-1", 0, at("2026-03-01T09:00:00+01:00"), std::nullopt, std::nullopt};
    auto [next, args] = cli::mergeRules(current, in);
    EXPECT_EQ(next.Attempts, 0);  // given as 0: replaced
    // The opening time given at +01:00 is kept and printed as 08:00 UTC.
    EXPECT_EQ(next.OpensAt, at("2026-03-01T08:00:00Z"));
    // ClosesAt was unset and, left out, stays unset.
    EXPECT_FALSE(next.ClosesAt);
    EXPECT_EQ(next.PassMark, 60);  // left out: kept
    // Only the rules given appear on the command line, after the lab.
    EXPECT_EQ(args, (std::vector<std::string>{"exam-rules", "set", "exam-1", "--attempts", "0", "--opens",
                                              "2026-03-01T08:00:00Z"}));
}

TEST(OrgText, SlugsAndAddresses) {
    // 128 characters pass and 129 fail; an empty slug, a leading hyphen, capitals and underscores
    // are refused.
    EXPECT_TRUE(cli::checkSlugs("lab", {"web-101", "a", std::string(128, 'x')}));
    for (std::string bad : std::vector<std::string>{"", "-web", "Web", "web_101", std::string(129, 'x')})
        EXPECT_EQ(cli::checkSlugs("course", {"ok", bad}).error().message(), base::quote(bad) + " is not a course slug");

    // Addresses are trimmed and blanks dropped; duplicates are dropped case-insensitively, keeping
    // the first spelling.
    EXPECT_EQ(cli::cleanEmails({" Ada@Example.com ", "", "  ", "ada@example.COM", "bob@example.com"}),
              (std::vector<std::string>{"Ada@Example.com", "bob@example.com"}));
    // 249 + 5 = 254 characters pass; the 255-character address below fails.
    EXPECT_TRUE(cli::checkEmails({"a@b", std::string(249, 'a') + "@b.co"}));
    // Spaces, tabs, DEL, no-break space, next line, a second or missing @, and a leading hyphen
    // are all refused.
    for (std::string bad : std::vector<std::string>{"-a@b", "a b@c", "a@b@c", "ab", "a\t@b", "a\x7f@b", "a\u00a0@b",
                                                    "a\u0085@b", std::string(250, 'a') + "@b.co"})
        EXPECT_EQ(cli::checkEmails({"ok@x", bad}).error().message(), base::quote(bad) + " is not an address") << bad;

    // inviteArgs cleans the list first and takes an empty role as member.
    auto ok = cli::inviteArgs({"a@x", "A@X", " b@x"}, "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_EQ(ok->second, "member");
    // A list that cleans down to nothing is refused even with a valid role.
    EXPECT_EQ(cli::inviteArgs({" ", ""}, "owner").error().message(), "name at least one address");
    // Roles are matched case-sensitively.
    EXPECT_EQ(cli::inviteArgs({"a@x"}, "Owner").error().message(), "role \"Owner\" is not member, teacher or owner");
    EXPECT_EQ(cli::inviteArgs({"a@x", "-b@x"}, "teacher").error().message(), "\"-b@x\" is not an address");
}

TEST(OrgText, InviteRowsLinkWhatWasNotEmailed) {
    std::vector<client::InviteResult> results = {
        {"a@x", "invited", "", "i1", "t/1", true},
        {"b@x", "invited", "", "i2", "t 2", false},
        {"c@x", "skipped", "already a member", "", "", false},
    };
    // Only a row that was invited but not emailed gets a link. Its token is form-escaped, a space
    // becoming a plus, and the base URL's trailing slash is not doubled.
    auto out = cli::inviteRows("https://labs.example/", results);
    EXPECT_EQ(base::toJSON(out), Json::parse(R"({"results":[
        {"email":"a@x","outcome":"invited","email_sent":true},
        {"email":"b@x","outcome":"invited","email_sent":false,"link":"https://labs.example/invite?token=t+2"},
        {"email":"c@x","outcome":"skipped","reason":"already a member","email_sent":false}],
        "note":"Some invitations were not emailed. Send each its link yourself; a link with none is on the Members page."})"));
    results.erase(results.begin() + 1);
    // With b gone no note is added: c was not emailed either, but it was skipped, not invited.
    EXPECT_EQ(cli::inviteRows("https://labs.example", results).note, "");
    // An ampersand in a join token is percent-escaped.
    EXPECT_EQ(cli::joinURL("https://labs.example/", "a&b"), "https://labs.example/join?token=a%26b");
}

TEST(OrgRecords, SchemasSayWhatIsRequiredAndWhatMayBeNull) {
    // Every joinLinkIn field is optional, so there is no required key; additionalProperties false
    // refuses unknown fields.
    EXPECT_EQ(base::schemaOf<cli::joinLinkIn>(), Json::parse(R"({"type":"object","properties":{
        "label":{"type":"string"},
        "max_uses":{"type":"integer","description":"how many people may join by it; empty for the platform's default"},
        "expires_at":{"type":["string","null"],"format":"date-time",
                      "description":"when it stops working; empty for the platform's default"},
        "class":{"type":"string","description":"a class id or exact name whoever joins is put in"}},
        "additionalProperties":false})"));
    auto rules = base::schemaOf<cli::examRulesIn>();
    // Only the lab is required; each rule may be absent or null.
    EXPECT_EQ(rules["required"], Json::array({"lab"}));
    EXPECT_EQ(rules["properties"]["pass_mark"], Json::parse(R"({"type":["integer","null"],"description":"percent"})"));
    auto add = base::schemaOf<cli::classAddIn>();
    EXPECT_EQ(add["required"], Json::parse(R"(["class","usernames"])"));
    EXPECT_EQ(add["properties"]["usernames"]["type"], "array");

    // A rule sent as null is a rule not given; 0 is given.
    cli::examRulesIn in;
    // null leaves a rule unset, while 0 sets it.
    ASSERT_TRUE(base::fromJSONStrict(Json::parse(R"({"lab":"x","attempts":null,"pass_mark":0})"), in));
    EXPECT_FALSE(in.attempts);
    EXPECT_EQ(in.pass_mark, 0);
    cli::extraTimeIn extra;
    // Strict parsing refuses a string where an integer belongs, and a missing percent, so percent
    // is required.
    EXPECT_FALSE(base::fromJSONStrict(Json::parse(R"({"username":"bob","percent":"10"})"), extra));
    EXPECT_FALSE(base::fromJSONStrict(Json::parse(R"({"username":"bob"})"), extra));
}

// The tools of a signed-in owner of acme against a platform stand-in.
class OrgTools : public ::testing::Test {
protected:
    // Class c2 is named like c1's id, Straße tests case folding, and year 10 shares a prefix with
    // Year 9.
    void SetUp() override {
        api.on("GET", "/v1/cli/sessions/cli_1",
               Answer::json({{"id", "cli_1"}, {"state", "approved"}, {"org", "acme"}, {"role", "owner"}}));
        api.on("GET", "/v1/orgs/acme/classes",
               Answer::json({{"classes",
                              {{{"id", "c1"}, {"name", "Year 9"}},
                               {{"id", "c2"}, {"name", "c1"}},
                               {{"id", "c3"}, {"name", "Straße"}},
                               {{"id", "c4"}, {"name", "year 10"}}}}}));
        api.on("GET", "/v1/orgs/acme/members",
               Answer::json({{"members",
                              {{{"user_id", "u1"}, {"username", "Ada"}, {"role", "teacher"}},
                               {{"user_id", "u2"}, {"username", "bob"}, {"role", "member"}}}}}));
    }
    cli::mcpTools& tools(const std::string& kind = "session", const std::string& token = "cs-token") {
        // Unlike the Tools fixture, the token is kept for every credential kind.
        cli::Cred cred{api.url(), token, kind, kind == "session" ? "cli_1" : ""};
        built_ = std::make_unique<cli::mcpServer>(cred, nullptr);
        return built_->tools;
    }

    testsupport::PlatformStandIn api;
    std::unique_ptr<cli::mcpServer> built_;
};

TEST_F(OrgTools, ResolveClassByIdOrNameIgnoringCase) {
    auto& t = tools();
    struct {
        std::string ref, id, error;
    } cases[] = {
        {"c1", "", "2 classes match \"c1\": give its id"},  // one's id, another's name
        {"  YEAR 9 ", "c1", ""},
        {"STRASSE", "", "no class \"STRASSE\"; the classes you can see: Year 9, c1, Straße, year 10"},
        {"straße", "c3", ""},
        {"c4", "c4", ""},
        {" c4", "", "no class \" c4\"; the classes you can see: Year 9, c1, Straße, year 10"},
    };
    for (const auto& c : cases) {
        auto r = t.resolveClass(bg, "acme", c.ref);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.ref << ": " << r.error().message();
            EXPECT_EQ(r->ID, c.id) << c.ref;
        } else {
            ASSERT_FALSE(r) << c.ref;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST_F(OrgTools, ResolveMembersNamesOnlyTheUnknown) {
    auto& t = tools();
    // Blanks are dropped while order and duplicates are kept: ada, BOB and Ada give u1, u2, u1.
    auto found = t.resolveMembers(bg, "acme", {" ada", "", "BOB", "Ada"});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[1].UserID, "u2");
    EXPECT_EQ((*found)[2].UserID, "u1");
    EXPECT_EQ(t.resolveMembers(bg, "acme", {" ", ""}).error().message(), "name at least one username");
    // All unknown names are reported together, trimmed and in the order given.
    EXPECT_EQ(t.resolveMembers(bg, "acme", {"ada", " carol ", "bob", "dan"}).error().message(),
              "not members of acme: carol, dan");
}

TEST_F(OrgTools, OrgShowsWhatIsLiveAndWhyASectionWasRefused) {
    api.on("GET", "/v1/orgs/acme", Answer::json({{"name", "acme"}, {"description", "We teach"}}));
    // A 403 on quotas does not fail org; its message is filed under refused.
    api.on("GET", "/v1/orgs/acme/quotas", Answer::json({{"error", "owners only"}}, 403));
    api.on(
        "GET", "/v1/orgs/acme/invitations",
        Answer::json(
            {{"invitations",
              {{{"email", "pending@x"}, {"role", "member"}, {"expires_at", "2999-01-01T00:00:00Z"}},
               {{"email", "late@x"}, {"expires_at", "2000-01-01T00:00:00Z"}},
               {{"email", "took@x"}, {"expires_at", "2999-01-01T00:00:00Z"}, {"accepted_at", "2024-01-01T00:00:00Z"}},
               {{"email", "gone@x"},
                {"expires_at", "2999-01-01T00:00:00Z"},
                {"revoked_at", "2024-01-01T00:00:00Z"}}}}}));
    // The other links differ from this one in a single field each.
    Json live{
        {"label", "open"}, {"uses", 1}, {"max_uses", 5}, {"expires_at", "2999-01-01T00:00:00Z"}, {"class_id", "c1"}};
    auto link = [&](Json change) {
        Json l = live;
        l.update(change);
        return l;
    };
    api.on("GET", "/v1/orgs/acme/join-links",
           Answer::json({{"join_links",
                          {live, link({{"label", "full"}, {"uses", 5}}),
                           link({{"label", "old"}, {"expires_at", "2000-01-01T00:00:00Z"}}),
                           link({{"label", "revoked"}, {"revoked_at", "2024-01-01T00:00:00Z"}}),
                           link({{"label", "no class"}, {"class_id", nullptr}})}}}));
    api.on("GET", "/v1/orgs/acme/exam-rules",
           Answer::json({{"exam_rules", {{{"lab_slug", "exam-1"}, {"attempts", 0}, {"pass_mark", nullptr}}}}}));
    auto r = tools().org(bg, nullptr, {});
    ASSERT_TRUE(r) << r.error().message();
    // Expired, accepted and revoked invitations are dropped, as are full, expired and revoked
    // links. A null class_id and a null pass mark are left out, and an attempts of 0 is kept.
    EXPECT_EQ(base::toJSON(r->out), Json::parse(R"({"note":")" + std::string(cli::dataNote) + R"(","org":"acme",
        "description":"We teach",
        "pending_invitations":[{"email":"pending@x","role":"member","expires_at":"2999-01-01T00:00:00Z"}],
        "live_join_links":[{"label":"open","uses":1,"max_uses":5,"expires_at":"2999-01-01T00:00:00Z","class_id":"c1"},
                           {"label":"no class","uses":1,"max_uses":5,"expires_at":"2999-01-01T00:00:00Z"}],
        "exam_rules":[{"lab":"exam-1","attempts":0}],
        "refused":{"quotas":"owners only"}})"));
}

TEST_F(OrgTools, SessionsHideAddressesAndNeedNoSignInWithoutAClass) {
    api.on("GET", "/v1/sessions",
           Answer::json({{"sessions",
                          {{{"id", "s1"},
                            {"lab_slug", "web"},
                            {"student_ref", "u2"},
                            {"state", "ready"},
                            {"mode", "exam"},
                            {"tasks", {{"passed", 2}, {"total", 5}}},
                            {"score", {{"passed", 2}, {"total", 5}, {"outcome", "fail"}}}}}},
                         {"next_cursor", "more"}}));
    // An API key lists the sessions it may see, with nobody's name.
    auto key = tools("env", "rvk_x").sessions(bg, nullptr, {"live", "web", "exam", ""});
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(base::toJSON(key->out), Json::parse(R"({"sessions":[{"id":"s1","lab":"web","state":"ready",
        "mode":"exam","created_at":"0001-01-01T00:00:00Z","passed":"2/5","outcome":"fail"}],"more":true})"));
    auto listed = api.requests("GET", "/v1/sessions");
    ASSERT_EQ(listed.size(), 1u);
    // The query sorts its keys and adds limit 100; the empty class filter sends nothing.
    EXPECT_EQ(listed[0].query, "lab=web&limit=100&mode=exam&state=live");
    // A signed-in owner sees the person, found by matching student_ref against the members.
    EXPECT_EQ(tools().sessions(bg, nullptr, {})->out.sessions[0].person, "bob");

    api.on("GET", "/v1/orgs/acme/classes/c1/sessions",
           Answer::json({{"sessions",
                          {{{"id", "s2"}, {"lab", "web"}, {"student_name", "ada@example.com"}, {"mode", "exam"}},
                           {{"id", "s3"}, {"lab", "web"}, {"student_name", "Bob B"}, {"mode", "lesson"}},
                           {{"id", "s4"},
                            {"lab", "dns"},
                            {"student_name", "Cy"},
                            {"mode", "exam"},
                            {"checks_passed", 1},
                            {"checks_total", 2}}}}}));
    // year 9 resolves to c1. The mode filter is applied locally, which is why the class query
    // below is empty and the lesson session is dropped.
    auto inClass = tools().sessions(bg, nullptr, {"", "", "exam", "year 9"});
    ASSERT_TRUE(inClass) << inClass.error().message();
    // An address in student_name is hidden while a plain name is shown; missing check counts give
    // 0/0.
    EXPECT_EQ(base::toJSON(inClass->out), Json::parse(R"({"sessions":[
        {"id":"s2","lab":"web","state":"","mode":"exam","created_at":"0001-01-01T00:00:00Z","passed":"0/0"},
        {"id":"s4","lab":"dns","person":"Cy","state":"","mode":"exam","created_at":"0001-01-01T00:00:00Z","passed":"1/2"}]})"));
    EXPECT_EQ(api.requests("GET", "/v1/orgs/acme/classes/c1/sessions")[0].query, "");
    // Filtering by class needs a signed-in author, so an API key is refused.
    EXPECT_EQ(tools("env", "rvk_x").sessions(bg, nullptr, {"", "", "", "Year 9"}).error().message(),
              "this needs a signed-in author, not an API key: run ruvictl auth login");
}

TEST_F(OrgTools, ChangesCheckTheirInputBeforeAsking) {
    int asked = 0;
    auto& t = tools();
    // The stub counts every question asked and refuses each, so a change reaching it fails with
    // not done.
    t.ask = [&](const mcp::CallRequest*, std::string_view, std::string_view,
                std::string_view) -> base::Result<std::optional<mcp::ToolResult>> {
        asked++;
        return base::fail("not done");
    };
    EXPECT_EQ(t.class_assign(bg, nullptr, {"c1", {}, {}}).error().message(), "name at least one lab or course");
    // Every bad slug is reported, one per line, labs before courses.
    EXPECT_EQ(t.class_assign(bg, nullptr, {"c1", {"ok", "Bad"}, {"-x"}}).error().message(),
              "\"Bad\" is not a lab slug\n\"-x\" is not a course slug");
    EXPECT_EQ(t.class_assign(bg, nullptr, {"c1", {"ok"}, {"-x"}}).error().message(), "\"-x\" is not a course slug");
    EXPECT_EQ(t.exam_rules_set(bg, nullptr, {"exam-1", {}, {}, {}, {}}).error().message(),
              "name at least one rule; removing rules is done in the web app");
    EXPECT_EQ(t.invite(bg, nullptr, {{"a@x", "a b@x"}, "", ""}).error().message(), "\"a b@x\" is not an address");
    // Member and class lookups run before asking, so an unknown name ends the call there.
    EXPECT_EQ(t.member_assign_lab(bg, nullptr, {"carol", "web"}).error().message(), "not members of acme: carol");
    EXPECT_EQ(t.class_rename(bg, nullptr, {"nope", "x"}).error().message(),
              "no class \"nope\"; the classes you can see: Year 9, c1, Straße, year 10");
    EXPECT_EQ(asked, 0);
    // Only a valid change reaches the question.
    EXPECT_EQ(t.class_create(bg, nullptr, {"x"}).error().message(), "not done");
    EXPECT_EQ(asked, 1);
    // Checking and lookups only read; no change was ever sent.
    for (const auto& r : api.requests()) EXPECT_EQ(r.method, "GET") << r.target;
}

}  // namespace

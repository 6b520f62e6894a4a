// The organisation tools through a real MCP client (the TypeScript SDK's)
// against the platform stand-in: what each read answers, what each change
// asks the person and sends once approved, and that a change refused or
// never asked about sends nothing.
#include <gtest/gtest.h>

#include "buildinfo/version.h"
#include "cli/mcp.h"
#include "mcp/sdk.h"

namespace {

using namespace testmcp;

// acme as its owner sees it: one class with a teacher and a student, and
// the organisation's settings.
class OrgSDK : public SDK {
protected:
    // Runs the base SetUp first, because that is where a missing Node.js or SDK makes the test
    // skip. GTEST_SKIP there only leaves SDK::SetUp, so the check below must stop this SetUp from
    // going on to register answers for a test that will not run.
    void SetUp() override {
        SDK::SetUp();
        if (IsSkipped()) return;
        // Signs in as owner of acme. All organisation paths stubbed below sit under /v1/orgs/acme
        // because of this.
        owner();
        // One class, c1 "Year 9". The tests reach it both as "c1" and as "year 9" (other case).
        // The change questions read its student_count of 2 ("Its 2 students will see them").
        api.on("GET", "/v1/orgs/acme/classes",
               Answer::json({{"classes",
                              {{{"id", "c1"},
                                {"name", "Year 9"},
                                {"student_count", 2},
                                {"teacher_count", 1},
                                {"lab_count", 1},
                                {"created_at", "2026-01-05T08:00:00Z"}}}}}));
        // Two members, both used by the change tools. Usernames turn into user ids in request
        // paths, so "Bob" and "BOB" become u2. Bob's extra_time_percent of 10 is the "It is 10%
        // now" in the extra-time question.
        api.on(
            "GET", "/v1/orgs/acme/members",
            Answer::json(
                {{"members",
                  {{{"user_id", "u1"}, {"username", "ada"}, {"role", "teacher"}, {"joined_at", "2025-09-01T08:00:00Z"}},
                   {{"user_id", "u2"},
                    {"username", "bob"},
                    {"role", "member"},
                    {"extra_time_percent", 10},
                    {"joined_at", "2025-09-02T08:00:00Z"},
                    {"last_active_at", "2026-01-10T16:00:00Z"}}}}}));
        // The description "We teach" is the "from" value in the org_describe question and the
        // description in the org read.
        api.on("GET", "/v1/orgs/acme", Answer::json({{"name", "acme"}, {"description", "We teach"}}));
    }
};

// Calls each read tool in one client session and compares its structured answer with how it
// reshapes the platform rows stubbed here. It then checks that only GETs were sent, all carrying
// the session's bearer token.
TEST_F(OrgSDK, ReadToolsAnswerFromThePlatform) {
    // The unfiltered session listing. student_ref u2 comes back as person "bob", matched against
    // the members list. The passed and total task counts come back as the string "1/3".
    api.on("GET", "/v1/sessions",
           Answer::json({{"sessions",
                          {{{"id", "s1"},
                            {"state", "ready"},
                            {"lab_slug", "web"},
                            {"mode", "lesson"},
                            {"student_ref", "u2"},
                            {"created_at", "2026-01-10T15:00:00Z"},
                            {"tasks", {{"passed", 1}, {"total", 3}}}}}}}));
    // Reached by the sessions call that names class "year 9". That call's answer has no person
    // field and drops student_name. The state filter goes through as the query state=live.
    api.on("GET", "/v1/orgs/acme/classes/c1/sessions",
           Answer::json({{"sessions",
                          {{{"id", "s1"},
                            {"lab", "web"},
                            {"student_name", "bob@example.com"},
                            {"state", "ready"},
                            {"mode", "lesson"},
                            {"created_at", "2026-01-10T15:00:00Z"},
                            {"checks_passed", 1},
                            {"checks_total", 3}}}}}));
    // Bob's assigned labs, fetched only when people is filtered to one username. The answer puts
    // them in an assigned_labs list of slugs.
    api.on("GET", "/v1/orgs/acme/members/u2/labs", Answer::json({{"labs", {{{"slug", "web"}}, {{"slug", "dns"}}}}}));
    // usage passes the month through as a query and gives back the platform's object unchanged.
    api.on("GET", "/v1/orgs/acme/usage",
           Answer::json({{"org", "acme"},
                         {"month", "2026-01"},
                         {"sessions", 3},
                         {"people", 2},
                         {"labs", 1},
                         {"session_hours", 1.5}}));
    // The class detail. In the answer, people lose their user_id, and student_count does not
    // appear.
    api.on("GET", "/v1/orgs/acme/classes/c1",
           Answer::json({{"id", "c1"},
                         {"name", "Year 9"},
                         {"student_count", 2},
                         {"people",
                          {{{"user_id", "u1"}, {"username", "ada"}, {"role", "teacher"}},
                           {{"user_id", "u2"},
                            {"username", "bob"},
                            {"role", "student"},
                            {"last_active_at", "2026-01-10T16:00:00Z"}}}},
                         {"labs", {{{"slug", "web"}, {"title", "Web"}, {"published", false}}}},
                         {"courses", {{{"slug", "intro"}, {"title", "Intro"}}}}}));
    // Progress rows. u2 is named "bob" through the class people. u9 is in neither the class nor
    // the members, so the answer gives it username "" and fills its missing counts and flags with
    // 0 and false.
    api.on("GET", "/v1/orgs/acme/classes/c1/progress",
           Answer::json({{"progress",
                          {{{"user_id", "u2"},
                            {"lab", "web"},
                            {"sessions", 2},
                            {"checks_passed", 3},
                            {"checks_total", 3},
                            {"graded", true},
                            {"live", true}},
                           {{"user_id", "u9"}, {"lab", "web"}, {"sessions", 1}}}}}));
    // Only seats is checked, and the test then erases quotas: the org answer carries the whole
    // quota object.
    api.on("GET", "/v1/orgs/acme/quotas", Answer::json({{"max_sessions", 20}, {"seats", 30}}));
    // An empty invitation list leaves no invitations key at all in the org answer.
    api.on("GET", "/v1/orgs/acme/invitations", Answer::json({{"invitations", Json::array()}}));
    // A 403 on one part does not fail the org read. The refusal text is reported under
    // refused.join_links, and the other parts still come back.
    api.on("GET", "/v1/orgs/acme/join-links", Answer::json({{"error", "owners only"}}, 403));
    // exam-rules rows use lab_slug. The org answer gives them as lab.
    api.on("GET", "/v1/orgs/acme/exam-rules",
           Answer::json({{"exam_rules", {{{"lab_slug", "exam-1"}, {"pass_mark", 70}}}}}));
    // Session detail. Each machine becomes one "name state" string, e.g. "web running".
    api.on("GET", "/v1/sessions/s1",
           Answer::json({{"id", "s1"},
                         {"state", "ready"},
                         {"lab_slug", "web"},
                         {"mode", "lesson"},
                         {"created_at", "2026-01-10T15:00:00Z"},
                         {"ttl_deadline", "2026-01-10T17:00:00Z"},
                         {"machines", {{{"name", "web"}, {"state", "running"}}}}}));
    // Fetched with the query view=student, which is checked below.
    api.on("GET", "/v1/sessions/s1/tasks",
           Answer::json({{"tasks", {{{"id", "t1"}, {"title", "Serve a page"}, {"state", "passed"}}}}}));

    // Nine calls in one session. The result indexes used below follow this order.
    Json t = drive(plan({call("sessions"), call("sessions", {{"class", "year 9"}, {"state", "live"}}), call("people"),
                         call("people", {{"username", "BOB"}}), call("usage", {{"month", "2026-01"}}), call("classes"),
                         call("classes", {{"class", "c1"}}), call("org"), call("session", {{"id", "s1"}})}));
    const Json& r = t["results"];
    // Gives a null Json when a result has no structuredContent, e.g. a tool error. A wrong call
    // then fails the comparison instead of throwing.
    auto answer = [&](int i) { return r[i]["ok"].value("structuredContent", Json()); };
    // Answers from classes, org and session start with this note; answers from sessions, people
    // and usage do not.
    std::string note(cli::dataNote);

    EXPECT_EQ(answer(0), Json::parse(R"({"sessions":[{"id":"s1","lab":"web","person":"bob","state":"ready",
        "mode":"lesson","created_at":"2026-01-10T15:00:00Z","passed":"1/3"}]})"))
        << r[0].dump();
    // Only the unfiltered listing sends a limit, and it sends 100.
    EXPECT_EQ(api.requests("GET", "/v1/sessions")[0].query, "limit=100");
    EXPECT_EQ(answer(1), Json::parse(R"({"sessions":[{"id":"s1","lab":"web","state":"ready","mode":"lesson",
        "created_at":"2026-01-10T15:00:00Z","passed":"1/3"}]})"));
    EXPECT_EQ(api.requests("GET", "/v1/orgs/acme/classes/c1/sessions")[0].query, "state=live");
    // The unfiltered people list drops user_id and bob's extra_time_percent, and has no
    // assigned_labs.
    EXPECT_EQ(answer(2),
              Json::parse(R"({"people":[{"username":"ada","role":"teacher","joined_at":"2025-09-01T08:00:00Z"},
        {"username":"bob","role":"member","joined_at":"2025-09-02T08:00:00Z","last_active_at":"2026-01-10T16:00:00Z"}]})"));
    // "BOB" matched bob, so the username match ignores case; only the matched person is listed.
    EXPECT_EQ(answer(3), Json::parse(R"({"people":[{"username":"bob","role":"member","joined_at":"2025-09-02T08:00:00Z",
        "last_active_at":"2026-01-10T16:00:00Z"}],"assigned_labs":["web","dns"]})"));
    EXPECT_EQ(answer(4),
              Json::parse(R"({"org":"acme","month":"2026-01","sessions":3,"people":2,"labs":1,"session_hours":1.5})"));
    EXPECT_EQ(api.requests("GET", "/v1/orgs/acme/usage")[0].query, "month=2026-01");
    // The class rows pass through unchanged, behind the note.
    EXPECT_EQ(answer(5), Json::parse(R"({"note":")" + note + R"(","classes":[{"id":"c1","name":"Year 9",
        "student_count":2,"teacher_count":1,"lab_count":1,"created_at":"2026-01-05T08:00:00Z"}]})"));
    // The class detail merges the detail, progress and class session listing into one object. The
    // live entry comes from the class's sessions, with its student empty and its checks shown as
    // "1/3".
    EXPECT_EQ(answer(6), Json::parse(R"({"note":")" + note + R"(","class":{"id":"c1","name":"Year 9",
        "people":[{"username":"ada","role":"teacher"},
                  {"username":"bob","role":"student","last_active_at":"2026-01-10T16:00:00Z"}],
        "labs":[{"slug":"web","title":"Web","published":false}],
        "courses":[{"slug":"intro","title":"Intro"}],
        "progress":[{"username":"bob","lab":"web","sessions":2,"checks_passed":3,"checks_total":3,"graded":true,"live":true},
                    {"username":"","lab":"web","sessions":1,"checks_passed":0,"checks_total":0,"graded":false,"live":false}],
        "live":[{"id":"s1","lab":"web","student":"","state":"ready","passed":"1/3"}]}})"));
    // quotas is checked for one field and then removed, so the rest can be compared whole.
    Json org = answer(7);
    EXPECT_EQ(org["quotas"]["seats"], 30);
    org.erase("quotas");
    EXPECT_EQ(org, Json::parse(R"({"note":")" + note + R"(","org":"acme","description":"We teach",
        "exam_rules":[{"lab":"exam-1","pass_mark":70}],"refused":{"join_links":"owners only"}})"));
    // The session detail merges the session and its task list, and turns each machine into "name
    // state".
    EXPECT_EQ(answer(8), Json::parse(R"({"note":")" + note + R"(","id":"s1","lab":"web","mode":"lesson","state":"ready",
        "created_at":"2026-01-10T15:00:00Z","ttl_deadline":"2026-01-10T17:00:00Z","machines":["web running"],
        "tasks":[{"id":"t1","title":"Serve a page","state":"passed"}]})"));
    EXPECT_EQ(api.requests("GET", "/v1/sessions/s1/tasks")[0].query, "view=student");
    // Reads never change anything on the platform.
    for (const auto& req : api.requests()) EXPECT_EQ(req.method, "GET") << req.target;
    testsupport::expectBearer(api.requests(), "cs-token");
}

// Every change tool: its arguments, the question the person sees, the
// command line a refusal gives, and what it sends once approved.
struct Change {
    // The tools/call step that the driver sends for this change.
    Json call;
    // The elicitation message expected for the call, and the command line given when it is refused
    // or never asked.
    std::string question, command;
};

std::vector<Change> changes() {
    return {
        {call("class_create", {{"name", " Year 10 "}}), "Create the class \"Year 10\" in acme?",
         "ruvictl class create 'Year 10'"},
        {call("class_rename", {{"class", "year 9"}, {"name", "Year 9b"}}),
         "Rename the class \"Year 9\" to \"Year 9b\" in acme?", "ruvictl class rename c1 'Year 9b'"},
        {call("class_add_people", {{"class", "c1"}, {"usernames", {"ada", "BOB"}}}),
         "Add to the class \"Year 9\" in acme: ada (teacher), bob (member)? A teacher of acme teaches the class; "
         "anyone else is a student.",
         "ruvictl class add c1 ada bob"},
        {call("class_assign", {{"class", "c1"}, {"labs", {"web", "dns"}}, {"courses", {"intro"}}}),
         "Assign to the class \"Year 9\" in acme: labs \"web\", \"dns\"; courses \"intro\"? Its 2 students will see "
         "them.",
         "ruvictl class assign c1 --lab web --lab dns --course intro"},
        {call("invite", {{"emails", {"Eve@x.org", " eve@X.org", "fay@x.org"}}, {"class", "Year 9"}}),
         "Invite 2 addresses to acme into the class \"Year 9\" as member: \"Eve@x.org\", \"fay@x.org\"? Each gets an "
         "email with a link that works for seven days.",
         "ruvictl invite Eve@x.org fay@x.org --class c1"},
        {call("invite", {{"emails", {"gus@x.org"}}, {"role", "teacher"}, {"class", "c1"}}),
         "Invite 1 address to acme into the class \"Year 9\" as teacher: \"gus@x.org\"? Each gets an email with a "
         "link that works for seven days.",
         "ruvictl invite gus@x.org --role teacher --class c1"},
        {call("member_assign_lab", {{"username", "Bob"}, {"lab", "web"}}),
         "Mark \"web\" as assigned to bob in acme? Marking changes nobody's access.", "ruvictl member assign bob web"},
        {call("member_extra_time", {{"username", "bob"}, {"percent", 25}}),
         "Give bob 25% extra time on acme's exams? It is 10% now.", "ruvictl member extra-time bob 25"},
        {call("join_link_create",
              {{"label", "Open day"}, {"max_uses", 1}, {"expires_at", "2026-06-01T12:00:00+02:00"}, {"class", "c1"}}),
         "Create a join link into acme that puts people in the class \"Year 9\" (label \"Open day\", up to 1 use, "
         "expires 2026-06-01T10:00:00Z)? Anyone who has it can join as a member.",
         "ruvictl join-link create --label 'Open day' --max-uses 1 --expires 2026-06-01T10:00:00Z --class c1"},
        {call("join_link_create", {{"max_uses", 0}, {"expires_at", nullptr}}),
         "Create a join link into acme (the platform's default uses and expiry)? Anyone who has it can join as a "
         "member.",
         "ruvictl join-link create"},
        {call("exam_rules_set", {{"lab", "exam-1"}, {"attempts", 0}, {"pass_mark", 70}}),
         "Set the exam rules of exam-1 in acme? attempts 3 \u2192 0, opens 2026-05-01T09:00:00Z \u2192 "
         "2026-05-01T09:00:00Z, closes none \u2192 none, pass mark none \u2192 70.",
         "ruvictl exam-rules set exam-1 --attempts 0 --pass-mark 70"},
        {call("org_describe", {{"description", "We teach networks"}}),
         "Change acme's description from \"We teach\" to \"We teach networks\"?",
         "ruvictl org describe 'We teach networks'"},
    };
}

// Approves every change and checks each question, each answer and the exact body sent. One request
// per change is expected, except the three multi-step tools and the two join links.
TEST_F(OrgSDK, EachChangeIsSentOnlyAfterTheQuestionItAskedIsApproved) {
    api.on("POST", "/v1/orgs/acme/classes", Answer::json({{"id", "c9"}, {"name", "Year 10"}}));
    api.on("PATCH", "/v1/orgs/acme/classes/c1", Answer::json({{"id", "c1"}, {"name", "Year 9b"}}));
    // A 409 for ada while bob succeeds. This tests partial failure inside one approved call.
    api.on("PUT", "/v1/orgs/acme/classes/c1/people/u1", Answer::json({{"error", "already in the class"}}, 409));
    api.on("PUT", "/v1/orgs/acme/classes/c1/people/u2", Answer::noContent());
    // "*" patterns answer any single lab or course slug under c1.
    api.on("PUT", "/v1/orgs/acme/classes/c1/labs/*", Answer::noContent());
    api.on("PUT", "/v1/orgs/acme/classes/c1/courses/*", Answer::noContent());
    // fay has a token but no email_sent. Her answer gets email_sent false and a link built from
    // the API URL, with "tok f" encoded as "tok+f", plus a note to send it by hand.
    api.on("POST", "/v1/orgs/acme/classes/c1/invitations",
           Answer::json({{"results",
                          {{{"email", "Eve@x.org"}, {"outcome", "invited"}, {"email_sent", true}},
                           {{"email", "fay@x.org"}, {"outcome", "invited"}, {"token", "tok f"}}}}}));
    // gus's skipped result passes through with email_sent false added.
    api.on(
        "POST", "/v1/orgs/acme/invitations",
        Answer::json({{"results", {{{"email", "gus@x.org"}, {"outcome", "skipped"}, {"reason", "already invited"}}}}}));
    api.on("PUT", "/v1/orgs/acme/members/u2/labs/web", Answer::noContent());
    api.on("PATCH", "/v1/orgs/acme/members/u2", Answer::noContent());
    api.on("POST", "/v1/orgs/acme/join-links",
           Answer::json({{"label", "Open day"},
                         {"max_uses", 1},
                         {"expires_at", "2026-06-01T10:00:00Z"},
                         {"token", "jl-1"},
                         {"class_id", "c1"}}));
    // exam-10 is listed before exam-1, so the tool must pick the rule whose slug is exactly
    // exam-1. exam-1's opens_at at +02:00 shows in the question as 09:00Z.
    api.on("GET", "/v1/orgs/acme/exam-rules",
           Answer::json({{"exam_rules",
                          {{{"lab_slug", "exam-10"}, {"attempts", 9}},
                           {{"lab_slug", "exam-1"}, {"attempts", 3}, {"opens_at", "2026-05-01T11:00:00+02:00"}}}}}));
    // The platform's answer. The tool's answer leaves out the null closes_at and the cleared flag.
    api.on("PUT", "/v1/orgs/acme/exam-rules/exam-1",
           Answer::json({{"lab_slug", "exam-1"},
                         {"attempts", 0},
                         {"opens_at", "2026-05-01T09:00:00Z"},
                         {"closes_at", nullptr},
                         {"pass_mark", 70},
                         {"cleared", false}}));
    api.on("PATCH", "/v1/orgs/acme", Answer::json({{"name", "acme"}, {"description", "We teach networks"}}));

    // One accepting answer per change. The driver hands answers out in order to the elicitations
    // it receives.
    auto all = changes();
    Json steps = Json::array(), answers = Json::array();
    for (const auto& c : all) {
        steps.push_back(c.call);
        answers.push_back(accept({{"approve", true}}));
    }
    // kForms declares elicitation, so each change asks through the client's form.
    Json t = drive(plan(steps, kForms, answers));
    // Stops here if the counts differ, since every check below indexes by change.
    ASSERT_EQ(t["elicitations"].size(), all.size());
    for (std::size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(t["elicitations"][i]["message"], all[i].question) << i;
        EXPECT_FALSE(t["results"][i]["ok"].contains("isError")) << t["results"][i].dump();
    }
    auto answer = [&](int i) { return t["results"][i]["ok"].value("structuredContent", Json()); };
    // Expects exactly one request for this method and path, and returns its JSON body. It returns
    // null when none was sent, so the comparison then fails visibly.
    auto sent = [&](const char* method, const char* path) {
        auto reqs = api.requests(method, path);
        EXPECT_EQ(reqs.size(), 1u) << method << " " << path;
        return reqs.empty() ? Json() : reqs[0].json();
    };

    EXPECT_EQ(answer(0), Json::parse(R"({"id":"c9","name":"Year 10"})"));
    EXPECT_EQ(sent("POST", "/v1/orgs/acme/classes"), Json::parse(R"({"name":"Year 10"})"));
    EXPECT_EQ(answer(1), Json::parse(R"({"id":"c1","name":"Year 9b"})"));
    EXPECT_EQ(sent("PATCH", "/v1/orgs/acme/classes/c1"), Json::parse(R"({"name":"Year 9b"})"));
    // One member's failure is listed, and the other is still added.
    EXPECT_EQ(answer(2), Json::parse(R"({"done":["bob"],"failed":{"ada":"already in the class"}})"));
    // Both PUTs were made even though the first answered 409.
    EXPECT_EQ(api.requests("PUT", "/v1/orgs/acme/classes/c1/people/*").size(), 2u);
    EXPECT_EQ(answer(3), Json::parse(R"({"done":["web","dns","intro"]})"));
    // "**" matches deeper paths. The order shows people first, then labs, then courses, each in
    // argument order.
    auto assigned = api.requests("PUT", "/v1/orgs/acme/classes/c1/**");
    std::vector<std::string> paths;
    for (const auto& a : assigned) paths.push_back(a.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/v1/orgs/acme/classes/c1/people/u1", "/v1/orgs/acme/classes/c1/people/u2",
                                        "/v1/orgs/acme/classes/c1/labs/web", "/v1/orgs/acme/classes/c1/labs/dns",
                                        "/v1/orgs/acme/classes/c1/courses/intro"}));
    // Members into a class through the class's invitations; a teacher
    // through the organisation's, with the class.
    EXPECT_EQ(answer(4), Json::parse(R"({"results":[{"email":"Eve@x.org","outcome":"invited","email_sent":true},
        {"email":"fay@x.org","outcome":"invited","email_sent":false,"link":")" +
                                     api.url() + R"(/invite?token=tok+f"}],
        "note":"Some invitations were not emailed. Send each its link yourself; a link with none is on the Members page."})"));
    EXPECT_EQ(sent("POST", "/v1/orgs/acme/classes/c1/invitations"),
              Json::parse(R"({"emails":["Eve@x.org","fay@x.org"]})"));
    EXPECT_EQ(
        answer(5),
        Json::parse(
            R"({"results":[{"email":"gus@x.org","outcome":"skipped","reason":"already invited","email_sent":false}]})"));
    // A teacher invite goes through the organisation's endpoint, with role and class_id in the
    // body.
    EXPECT_EQ(sent("POST", "/v1/orgs/acme/invitations"),
              Json::parse(R"({"emails":["gus@x.org"],"role":"teacher","class_id":"c1"})"));
    EXPECT_EQ(answer(6), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(api.requests("PUT", "/v1/orgs/acme/members/u2/labs/web").size(), 1u);
    // percent is sent as extra_time_percent.
    EXPECT_EQ(answer(7), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(sent("PATCH", "/v1/orgs/acme/members/u2"), Json::parse(R"({"extra_time_percent":25})"));
    // The link is built from the API URL and the returned token.
    EXPECT_EQ(answer(8),
              Json::parse(R"({"link":")" + api.url() +
                          R"(/join?token=jl-1","label":"Open day","max_uses":1,"expires_at":"2026-06-01T10:00:00Z"})"));
    // Both join_link_create calls posted. The second one's answer is not checked.
    auto links = api.requests("POST", "/v1/orgs/acme/join-links");
    ASSERT_EQ(links.size(), 2u);
    // expires_at is sent as given, with its +02:00, although the question showed it in UTC.
    EXPECT_EQ(
        links[0].json(),
        Json::parse(R"({"label":"Open day","max_uses":1,"expires_at":"2026-06-01T12:00:00+02:00","class_id":"c1"})"));
    // Zero uses and a null expiry send an empty object.
    EXPECT_EQ(links[1].body, "{}");
    // closes_at, null in the platform's answer, is left out.
    EXPECT_EQ(answer(10),
              Json::parse(R"({"lab":"exam-1","attempts":0,"opens_at":"2026-05-01T09:00:00Z","pass_mark":70})"));
    // Every rule is sent: the one left out with its current value.
    EXPECT_EQ(sent("PUT", "/v1/orgs/acme/exam-rules/exam-1"),
              Json::parse(R"({"attempts":0,"opens_at":"2026-05-01T11:00:00+02:00","closes_at":null,"pass_mark":70})"));
    EXPECT_EQ(answer(11), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(sent("PATCH", "/v1/orgs/acme"), Json::parse(R"({"description":"We teach networks"})"));
}

// Every change is either refused or made by a client that cannot be asked. Each must end in an
// error result naming its command, and no change request may reach the platform.
TEST_F(OrgSDK, ARefusedOrUnaskedChangeSendsNothingAndGivesItsCommand) {
    // The current exam rules, needed to build the exam_rules_set question.
    api.on("GET", "/v1/orgs/acme/exam-rules",
           Answer::json(
               {{"exam_rules", {{{"lab_slug", "exam-1"}, {"attempts", 3}, {"opens_at", "2026-05-01T09:00:00Z"}}}}}));
    auto all = changes();
    Json steps = Json::array();
    for (const auto& c : all) steps.push_back(c.call);
    // The person declines, cancels or answers no; a client without forms
    // is never asked.
    Json answers = Json::array();
    // Cycles over the 12 changes: decline, then cancel, then accept with approve false. Each
    // refusal kind appears four times.
    for (std::size_t i = 0; i < all.size(); i++)
        answers.push_back(i % 3 == 0   ? Json{{"action", "decline"}}
                          : i % 3 == 1 ? Json{{"action", "cancel"}}
                                       : accept({{"approve", false}}));
    // The same steps twice: once with forms and these answers, and once with no capabilities, so
    // no question can be asked.
    Json withForms = drive(plan(steps, kForms, answers));
    Json without = drive(plan(steps));
    EXPECT_EQ(withForms["elicitations"].size(), all.size());
    // A client without forms is never sent an elicitation.
    EXPECT_EQ(without["elicitations"], Json::array());
    for (const Json* t : {&withForms, &without})
        for (std::size_t i = 0; i < all.size(); i++) {
            const Json& r = (*t)["results"][i];
            EXPECT_EQ(r["ok"]["isError"], true) << r.dump();
            // Every refusal, however it came about, gives the same text: a fixed prefix and the
            // change's command line.
            EXPECT_EQ(textOf(r), "not done: this needs your approval. Run it yourself: " + all[i].command);
        }
    // Lookups made while building questions are allowed; no POST, PUT or PATCH is.
    for (const auto& req : api.requests()) EXPECT_EQ(req.method, "GET") << req.target;
}

// Organisation tools under a personal login, and under an API key. Both must refuse with a fixed
// text before any organisation path is requested.
TEST_F(OrgSDK, OrganisationToolsNeedAnOrganisationsSignIn) {
    // A personal account has no organisation; an API key is not a person.
    owner("personal");
    // The role "personal" in the session lookup marks the login as a personal account.
    Json personal = drive(plan({call("classes"), call("org"), call("class_create", {{"name", "x"}})}));
    for (const auto& r : personal["results"])
        EXPECT_EQ(textOf(r),
                  "this login is on your own account, which has no classes, members or settings: switch the web app "
                  "to your organisation, then run ruvictl auth login");
    // RUVI_TOKEN with the build's API key prefix makes the credential an API key instead of the
    // signed-in session.
    Json key = drive(plan({call("people"), call("usage"), call("session", {{"id", "s1"}})}),
                     {{"RUVI_TOKEN", std::string(buildinfo::apiKeyPrefix()) + "abc"}});
    for (const auto& r : key["results"])
        EXPECT_EQ(textOf(r), "this needs a signed-in author, not an API key: run ruvictl auth login");
    // The only path requested across both runs is the session lookup; no organisation endpoint was
    // reached.
    for (const auto& req : api.requests()) EXPECT_EQ(req.path, "/v1/cli/sessions/cli_7f3a9c2e41");
}

}  // namespace

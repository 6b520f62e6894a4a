// Every endpoint: the request it sends (method, path with query, exact JSON
// body) and how it reads the answer.
#include <gtest/gtest.h>

#include "labsdk/client/client.h"
#include "support/platform_standin.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

// One row of an endpoint table: the exact method and target (path plus query) the call must send,
// the exact body or nullptr for none, the answer to serve, and a lambda that makes the call and
// checks what it returns.
struct Case {
    const char* method;
    const char* target;
    const char* body;  // nullptr: the request has no body
    Answer answer;
    std::function<void(const client::Client&, const base::Context&)> run;  // calls and checks the result
};

// All rows share one client built with the token tok, so check can expect Bearer tok on every
// request.
class Endpoints : public ::testing::Test {
protected:
    testsupport::PlatformStandIn api;
    // api is declared first, so it is constructed before this initialiser runs and api.url() is
    // already usable here.
    client::Client c = client::New(api.url(), "tok");
    base::Context ctx = base::Context::background();

    // Runs the rows in order. For each row it registers the answer, clears the requests recorded
    // so far, runs the call, and then compares the single new request's method, full target, body
    // and Authorization header. SCOPED_TRACE labels any failure with the row's method and target.
    void check(const std::vector<Case>& cases) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
            std::string target = tc.target;
            // The server matches on path alone, so the target is cut at the first ?. A target
            // without ? is kept whole, because find returns npos and substr then takes everything.
            api.on(tc.method, target.substr(0, target.find('?')), tc.answer);
            api.clearRequests();
            tc.run(c, ctx);
            auto reqs = api.requests();
            // Exactly one request per row, so a call that retried or followed a redirect would
            // fail here.
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].method, tc.method);
            EXPECT_EQ(reqs[0].target, tc.target);
            EXPECT_EQ(reqs[0].body, tc.body ? tc.body : "");
            EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
            // Bodiless requests with methods other than GET and DELETE must send Content-Length 0
            // explicitly, for example POST .../publish or PUT .../people/u%2F1.
            if (!tc.body && std::string(tc.method) != "GET" && std::string(tc.method) != "DELETE") {
                EXPECT_EQ(reqs[0].header("Content-Length"), "0");
            }
        }
    }
};

// Evaluates the call once, records a non-fatal failure with the error message if it failed, and
// yields the result so the row can go on to inspect fields.
#define OK(expr)                                             \
    ([&] {                                                   \
        auto r_ = (expr);                                    \
        EXPECT_TRUE(r_) << (r_ ? "" : r_.error().message()); \
        return r_;                                           \
    }())

// A 200 answer with a JSON body.
Answer json(Json j) { return Answer::json(j); }
// An answer the call must not try to read.
Answer unreadable() { return Answer::text(200, "not json"); }

}  // namespace

// Labs, sessions, execs, tunnels, tasks, keys, CLI sign-in and saved labs. Path segments built
// from arguments are percent-encoded: a/b becomes a%2Fb and a space %20, unlike pagePath query
// values, where a space becomes +.
TEST_F(Endpoints, LabsSessionsTasksKeysAndSignIn) {
    check({
        {"GET", "/v1/labs?cursor=x&limit=10", nullptr,
         json({{"labs", {{{"slug", "a"}}, {{"slug", "b"}}}}, {"next_cursor", "n"}}),
         [](auto& c, auto& ctx) {
             // The limit option comes first here, yet the query reads cursor=x&limit=10 because
             // keys are sorted.
             auto p = OK(c.ListLabs(ctx, {client::WithLimit(10), client::WithCursor("x")}));
             ASSERT_EQ(p->Items.size(), 2u);
             EXPECT_EQ(p->Items[1].Slug, "b");
             EXPECT_EQ(p->NextCursor, "n");
         }},
        {"GET", "/v1/labs/a%2Fb", nullptr, json({{"slug", "a/b"}, {"exam_rules", {{"pass_mark", 70}}}}),
         [](auto& c, auto& ctx) {
             // ExamRules and Attempts inside it are both optional. An object holding only
             // pass_mark gives ExamRules set and Attempts empty.
             auto d = OK(c.GetLab(ctx, "a/b"));
             EXPECT_EQ(d->Slug, "a/b");
             ASSERT_TRUE(d->ExamRules);
             EXPECT_EQ(d->ExamRules->PassMark, 70);
             EXPECT_FALSE(d->ExamRules->Attempts);
         }},
        {"POST", "/v1/labs/web/publish", nullptr, json({{"published", true}}),
         [](auto& c, auto& ctx) { EXPECT_TRUE(OK(c.PublishLab(ctx, "web"))->Published); }},
        {"DELETE", "/v1/labs/web/publish", nullptr, json({{"published", false}}),
         [](auto& c, auto& ctx) { EXPECT_FALSE(OK(c.UnpublishLab(ctx, "web"))->Published); }},
        {"PATCH", "/v1/labs/web/public", R"({"public":true})", json({{"public", true}}),
         [](auto& c, auto& ctx) { EXPECT_TRUE(OK(c.SetLabPublic(ctx, "web", true))->Public); }},
        {"DELETE", "/v1/labs/web", nullptr, json({{"slug", "web"}, {"sessions", 3}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.DeleteLab(ctx, "web"))->Sessions, 3); }},
        {"POST", "/v1/sessions", R"({"lab_slug":"web-101","host":"h1"})",
         json({{"id", "s_1"}, {"student_token", "st"}}),
         [](auto& c, auto& ctx) {
             // WithHost adds a host key after lab_slug, and the body keeps that order.
             auto s = OK(c.CreateSession(ctx, "web-101", {client::WithHost("h1")}));
             EXPECT_EQ(s->ID, "s_1");
             EXPECT_EQ(s->StudentToken, "st");
         }},
        {"GET", "/v1/sessions?lab=web-101&state=live", nullptr,
         json({{"sessions", {{{"id", "s_1"}, {"state", "ready"}}}}, {"next_cursor", ""}}),
         [](auto& c, auto& ctx) {
             // Only the filter fields that are set become query keys. lab comes before state in
             // the query although State is assigned first.
             client::SessionFilter f;
             f.State = "live";
             f.Lab = "web-101";
             auto p = OK(c.ListSessions(ctx, f));
             ASSERT_EQ(p->Items.size(), 1u);
             EXPECT_EQ(p->Items[0].State, "ready");
         }},
        {"GET", "/v1/sessions?cohort=c&limit=5&mode=exam&student_ref=r%2F1", nullptr, json({{"sessions", nullptr}}),
         [](auto& c, auto& ctx) {
             // A null sessions value decodes to an empty Items list rather than an error. The
             // value r/1 is sent as r%2F1 in the query.
             client::SessionFilter f;
             f.Mode = "exam";
             f.StudentRef = "r/1";
             f.Cohort = "c";
             // WithLimit(5) joins the filter keys and is sorted with them: cohort, limit, mode,
             // student_ref.
             EXPECT_TRUE(OK(c.ListSessions(ctx, f, {client::WithLimit(5)}))->Items.empty());
         }},
        {"GET", "/v1/sessions/s_1", nullptr, json({{"id", "s_1"}, {"host", {{"addr", "h1:22"}}}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.GetSession(ctx, "s_1"))->Host.Addr, "h1:22"); }},
        {"DELETE", "/v1/sessions/s_1", nullptr, Answer::noContent(),
         [](auto& c, auto& ctx) { OK(c.DeleteSession(ctx, "s_1")); }},
        {"POST", "/v1/sessions/s_1/submit", nullptr, json({{"questions", 4}, {"submitted_by", "me"}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.SubmitExam(ctx, "s_1"))->Questions, 4); }},
        {"POST", "/v1/sessions/s_1/exec", R"({"machine":"web","command":["ls","-la"],"timeout_seconds":30})",
         json({{"exec_id", "e_1"}}),
         [](auto& c, auto& ctx) {
             // Exec returns the exec_id string directly. The body keys run machine, command,
             // timeout_seconds, with the command sent as a JSON array.
             EXPECT_EQ(OK(c.Exec(ctx, "s_1", "web", 30, {"ls", "-la"})), "e_1");
         }},
        {"POST", "/v1/sessions/s_1/tunnels", R"({"machine":"web","port":22})", json({{"url", "wss://t/x"}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.CreateTunnel(ctx, "s_1", "web", 22)), "wss://t/x"); }},
        {"POST", "/v1/sessions/s_1/ssh-keys", R"({"machine":"web","public_key":"ssh-ed25519 AAAA me"})",
         json({{"exec_id", "e_2"}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.PlaceSSHKey(ctx, "s_1", "web", "ssh-ed25519 AAAA me")), "e_2"); }},
        {"GET", "/v1/sessions/s_1/tasks", nullptr,
         json({{"tasks", {{{"id", "t1"}, {"in_flight", true}}}}, {"progress", {{"passed", 1}, {"total", 2}}}}),
         [](auto& c, auto& ctx) {
             // One answer gives both the task list and the progress totals.
             auto r = OK(c.ListTasks(ctx, "s_1"));
             EXPECT_TRUE(r->Tasks.at(0).InFlight);
             EXPECT_EQ(r->Progress.Total, 2);
         }},
        {"GET", "/v1/sessions/s%201/tasks?view=student", nullptr, json({{"tasks", Json::array()}}),
         [](auto& c, auto& ctx) { EXPECT_TRUE(OK(c.StudentTasks(ctx, "s 1"))->Tasks.empty()); }},
        {"POST", "/v1/sessions/s_1/tasks/a%2Fb/check", nullptr, json({{"check_id", "c_1"}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.RunCheck(ctx, "s_1", "a/b")), "c_1"); }},
        {"POST", "/v1/keys", R"({"org":"acme","name":"ci","scopes":null})",
         json({{"id", "k1"}, {"token", "rvk_secret"}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.CreateKey(ctx, "acme", "ci", {}))->Token, "rvk_secret"); }},
        {"POST", "/v1/keys", R"({"org":"acme","name":"ci","scopes":["labs:write"]})", json({{"id", "k1"}}),
         [](auto& c, auto& ctx) { OK(c.CreateKey(ctx, "acme", "ci", {"labs:write"})); }},
        {"POST", "/v1/cli/sessions", R"({"hostname":"box"})",
         json({{"id", "cli1"}, {"auth_url", "https://x/approve"}, {"user", nullptr}}),
         [](auto& c, auto& ctx) {
             // A null user decodes to an empty User that tests false. The next row shows a present
             // user object filling it.
             auto s = OK(c.CreateCLISession(ctx, "box"));
             EXPECT_EQ(s->AuthURL, "https://x/approve");
             EXPECT_FALSE(s->User);
         }},
        {"GET", "/v1/cli/sessions/c%2F1", nullptr, json({{"state", "approved"}, {"user", {{"email", "a@b"}}}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.GetCLISession(ctx, "c/1"))->User->Email, "a@b"); }},
        {"DELETE", "/v1/cli/sessions/cli1", nullptr, unreadable(),
         [](auto& c, auto& ctx) { OK(c.DeleteCLISession(ctx, "cli1")); }},
        {"GET", "/v1/saved-labs", nullptr, json({{"saved_labs", {{{"id", "sv1"}}}}, {"limit", 3}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.SavedLabs(ctx))->Limit, 3); }},
        {"DELETE", "/v1/saved-labs/sv%201", nullptr, unreadable(),
         [](auto& c, auto& ctx) { OK(c.DeleteSavedLab(ctx, "sv 1")); }},
    });
}

// An empty idempotency key counts as absent, so only the first of the three calls sends the
// header. With no options the body holds lab_slug alone.
TEST_F(Endpoints, CreateSessionSendsTheIdempotencyKeyOnlyWhenGiven) {
    api.on("POST", "/v1/sessions", json({{"id", "s_1"}}));
    ASSERT_TRUE(c.CreateSession(ctx, "web-101", {client::WithIdempotencyKey("k-1")}));
    ASSERT_TRUE(c.CreateSession(ctx, "web-101", {client::WithIdempotencyKey("")}));
    ASSERT_TRUE(c.CreateSession(ctx, "web-101"));
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("Idempotency-Key"), "k-1");
    EXPECT_FALSE(reqs[1].header("Idempotency-Key"));
    EXPECT_FALSE(reqs[2].header("Idempotency-Key"));
    EXPECT_EQ(reqs[2].body, R"({"lab_slug":"web-101"})");
}

TEST_F(Endpoints, UpsertLabRequest) {
    api.on("PUT", "/v1/labs", json({{"slug", "web-101"}, {"version", 4}}));
    const char* doc = "---\nkind: lab\ntitle: \"<Web>\"\n---\nbody\n";
    const char* tasks = R"([ {"id": "t1", "title": "A & B"} ])";

    auto v = c.UpsertLab(ctx, doc, tasks);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Slug, "web-101");
    EXPECT_EQ(v->Version, 4);
    EXPECT_EQ(api.requests().back().body,
              R"({"manifest_yaml":"---\nkind: lab\ntitle: \"\u003cWeb\u003e\"\n---\nbody\n",)"
              R"("tasks":[{"id":"t1","title":"A \u0026 B"}]})");

    // Every option, in the key order of the request.
    ASSERT_TRUE(c.UpsertLab(
        ctx, "doc", "",
        {client::WithScratch(), client::WithInitScripts({{"b.sh", "", 0, "echo b"}, {"a.sh", "web", 30, "echo a"}}),
         client::WithAssets({{"logo.png", std::string("\x89PNG\0", 5)}}), client::WithOwner("acme"),
         client::WithSharedWith({"org-b", "org-c"}), client::WithOverview("Learn things")}));
    // The body key order comes from the request type, not from the order the options were given:
    // overview, shared_with, owner, assets, init_scripts, scratch. An init script with an empty
    // machine and a zero timeout omits both keys, as b.sh shows. An empty tasks argument sends no
    // tasks key. Binary asset data, NUL byte included, is carried as a string under data.
    EXPECT_EQ(api.requests().back().body,
              R"({"manifest_yaml":"doc","overview":"Learn things","shared_with":["org-b","org-c"],"owner":"acme",)"
              R"("assets":[{"name":"logo.png","data":"iVBORwA="}],)"
              R"("init_scripts":[{"name":"b.sh","body":"echo b"},)"
              R"({"name":"a.sh","machine":"web","timeout_seconds":30,"body":"echo a"}],"scratch":true})");

    // An empty share list is sent; an absent one is not.
    ASSERT_TRUE(c.UpsertLab(ctx, "doc", "", {client::WithSharedWith({})}));
    // WithSharedWith({}) sends an empty array, while leaving the option out omits the key.
    EXPECT_EQ(api.requests().back().body, R"({"manifest_yaml":"doc","shared_with":[]})");
    ASSERT_TRUE(c.UpsertLab(ctx, "doc", ""));
    EXPECT_EQ(api.requests().back().body, R"({"manifest_yaml":"doc"})");

    // Tasks text that is not valid JSON fails while encoding, before sending, so the request count
    // stays at the four earlier calls.
    auto bad = c.UpsertLab(ctx, "doc", "[1,");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("client: encoding request: ")) << bad.error().message();
    EXPECT_EQ(api.requests().size(), 4u);
}

// Result is filled only when the result key holds an object. Null, a missing key, a string or an
// array all leave it empty without failing the call.
TEST_F(Endpoints, GetExecReadsTheResultOnlyWhenItIsAnObject) {
    struct {
        const char* body;
        bool hasResult;
    } cases[] = {
        {R"({"state":"running","result":null,"error":""})", false},
        {R"({"state":"running"})", false},
        {R"({"state":"failed","result":"oops","error":"machine gone"})", false},
        {R"({"state":"done","result":[1,2]})", false},
        {R"({"state":"done","result":{"exit_code":3,"stdout_b64":"aGk=","timed_out":true}})", true},
    };
    // Each pass replaces the answer on the same path, so after the loop the last body, the done
    // object with a result, is still being served.
    for (const auto& tc : cases) {
        api.on("GET", "/v1/execs/e_1", Answer::text(200, tc.body, "application/json"));
        auto s = c.GetExec(ctx, "e_1");
        ASSERT_TRUE(s) << tc.body << ": " << s.error().message();
        EXPECT_EQ(s->Result.has_value(), tc.hasResult) << tc.body;
    }
    auto s = c.GetExec(ctx, "e_1");
    EXPECT_EQ(s->State, "done");
    EXPECT_EQ(s->Result->ExitCode, 3);
    EXPECT_EQ(s->Result->StdoutB64, "aGk=");
    EXPECT_TRUE(s->Result->TimedOut);
    // Encodes a decoded failed exec back to JSON. The non-object result comes out as null, and the
    // keys run state, result, error.
    api.on("GET", "/v1/execs/e_1", Answer::text(200, R"({"state":"failed","result":"x","error":"gone"})"));
    EXPECT_EQ(base::encodeJSON(base::toJSON(*c.GetExec(ctx, "e_1"))),
              R"({"state":"failed","result":null,"error":"gone"})");
}

// Organisation endpoints. Optional arguments left empty (empty string, 0, nullopt) drop their keys
// or query. CreateJoinLink with none of them sends {}, and ClassSessions and Usage add a query
// only when given a non-empty value.
TEST_F(Endpoints, Organisations) {
    // Expiry time for the second join link. It is written back as the same RFC 3339 text.
    auto t = *base::Time::parseRFC3339("2026-02-01T00:00:00Z");
    check({
        {"GET", "/v1/orgs/my%20org%2Fx/classes", nullptr, json({{"classes", {{{"id", "c1"}, {"lab_count", 2}}}}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.ListClasses(ctx, "my org/x"))->at(0).LabCount, 2); }},
        {"GET", "/v1/orgs/acme/classes/c%2F1", nullptr,
         json({{"id", "c/1"}, {"people", {{{"user_id", "u1"}}}}, {"labs", nullptr}}),
         [](auto& c, auto& ctx) {
             // A null labs value stays a JSON null in Labs rather than becoming an empty list.
             auto d = OK(c.GetClass(ctx, "acme", "c/1"));
             EXPECT_EQ(d->People.at(0).UserID, "u1");
             EXPECT_TRUE(d->Labs.isNull());
         }},
        {"POST", "/v1/orgs/acme/classes", R"({"name":"Year 9"})", json({{"id", "c1"}, {"name", "Year 9"}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.CreateClass(ctx, "acme", "Year 9"))->ID, "c1"); }},
        {"PATCH", "/v1/orgs/acme/classes/c1", R"({"name":"Year 10"})", json({{"name", "Year 10"}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.RenameClass(ctx, "acme", "c1", "Year 10"))->Name, "Year 10"); }},
        {"PUT", "/v1/orgs/acme/classes/c1/people/u%2F1", nullptr, unreadable(),
         [](auto& c, auto& ctx) { OK(c.AddClassPerson(ctx, "acme", "c1", "u/1")); }},
        {"PUT", "/v1/orgs/acme/classes/c1/labs/web-101", nullptr, unreadable(),
         [](auto& c, auto& ctx) { OK(c.AssignClassLab(ctx, "acme", "c1", "web-101")); }},
        {"PUT", "/v1/orgs/acme/classes/c1/courses/intro", nullptr, unreadable(),
         [](auto& c, auto& ctx) { OK(c.AssignClassCourse(ctx, "acme", "c1", "intro")); }},
        {"POST", "/v1/orgs/acme/classes/c1/invitations", R"({"emails":["a@x","b@x"]})",
         json({{"results", {{{"email", "a@x"}, {"outcome", "invited"}}}}}),
         [](auto& c, auto& ctx) {
             // InviteToClass returns the per-email results, in the order the answer lists them.
             EXPECT_EQ(OK(c.InviteToClass(ctx, "acme", "c1", {"a@x", "b@x"}))->at(0).Outcome, "invited");
         }},
        {"GET", "/v1/orgs/acme/classes/c1/sessions", nullptr, json({{"sessions", {{{"id", "s1"}}}}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.ClassSessions(ctx, "acme", "c1", ""))->size(), 1u); }},
        {"GET", "/v1/orgs/acme/classes/c1/sessions?state=live", nullptr, json({{"sessions", Json::array()}}),
         [](auto& c, auto& ctx) { OK(c.ClassSessions(ctx, "acme", "c1", "live")); }},
        {"GET", "/v1/orgs/acme/classes/c1/progress", nullptr, json({{"progress", {{{"graded", true}}}}}),
         [](auto& c, auto& ctx) { EXPECT_TRUE(OK(c.GetClassProgress(ctx, "acme", "c1"))->at(0).Graded); }},
        {"GET", "/v1/orgs/acme/members", nullptr, json({{"members", {{{"extra_time_percent", 25}}}}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.ListMembers(ctx, "acme"))->at(0).ExtraTimePercent, 25); }},
        {"POST", "/v1/orgs/acme/invitations", R"({"emails":["a@x"],"role":"teacher"})", json({{"results", nullptr}}),
         [](auto& c, auto& ctx) { OK(c.InviteMany(ctx, "acme", {"a@x"}, "teacher", "")); }},
        {"POST", "/v1/orgs/acme/invitations", R"({"emails":["a@x"],"role":"member","class_id":"c1"})",
         json({{"results", Json::array()}}),
         [](auto& c, auto& ctx) { OK(c.InviteMany(ctx, "acme", {"a@x"}, "member", "c1")); }},
        {"GET", "/v1/orgs/acme/invitations", nullptr, json({{"invitations", {{{"email_sent", true}}}}}),
         [](auto& c, auto& ctx) { EXPECT_TRUE(OK(c.ListInvitations(ctx, "acme"))->at(0).EmailSent); }},
        {"POST", "/v1/orgs/acme/join-links", "{}", json({{"id", "j1"}, {"class_id", nullptr}}),
         [](auto& c, auto& ctx) { EXPECT_FALSE(OK(c.CreateJoinLink(ctx, "acme", "", 0, std::nullopt, ""))->ClassID); }},
        {"POST", "/v1/orgs/acme/join-links",
         R"({"label":"Spring","max_uses":5,"expires_at":"2026-02-01T00:00:00Z","class_id":"c1"})",
         json({{"id", "j1"}, {"class_id", "c1"}}),
         [t](auto& c, auto& ctx) {
             // The label, the 5-use limit, the expiry and the class all appear in the body in that
             // key order.
             EXPECT_EQ(OK(c.CreateJoinLink(ctx, "acme", "Spring", 5, t, "c1"))->ClassID, "c1");
         }},
        {"GET", "/v1/orgs/acme/join-links", nullptr, json({{"join_links", {{{"uses", 2}}}}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.ListJoinLinks(ctx, "acme"))->at(0).Uses, 2); }},
        {"PATCH", "/v1/orgs/acme/members/u1", R"({"extra_time_percent":25})", unreadable(),
         [](auto& c, auto& ctx) { OK(c.SetMemberExtraTime(ctx, "acme", "u1", 25)); }},
        {"GET", "/v1/orgs/acme/exam-rules", nullptr, json({{"exam_rules", {{{"lab_slug", "web"}}}}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.ListExamRules(ctx, "acme"))->at(0).LabSlug, "web"); }},
        {"PUT", "/v1/orgs/acme/members/u1/labs/web", nullptr, unreadable(),
         [](auto& c, auto& ctx) { OK(c.AssignMemberLab(ctx, "acme", "u1", "web")); }},
        {"GET", "/v1/orgs/acme/members/u1/labs", nullptr, json({{"labs", {{{"gives_access", true}}}}}),
         [](auto& c, auto& ctx) { EXPECT_TRUE(OK(c.MemberLabs(ctx, "acme", "u1"))->at(0).GivesAccess); }},
        {"GET", "/v1/orgs/acme", nullptr, json({{"name", "acme"}, {"screen_share", false}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.GetOrg(ctx, "acme"))->ScreenShare, false); }},
        {"PATCH", "/v1/orgs/acme", R"({"description":"We teach"})", json({{"description", "We teach"}}),
         [](auto& c, auto& ctx) {
             // The returned org is read from the answer, not copied from the argument.
             EXPECT_EQ(OK(c.SetOrgDescription(ctx, "acme", "We teach"))->Description, "We teach");
         }},
        {"GET", "/v1/orgs/acme/quotas", nullptr, json({{"image_quota_bytes", 10737418240LL}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.Quotas(ctx, "acme"))->ImageQuotaBytes, 10737418240LL); }},
        {"GET", "/v1/orgs/acme/usage?month=2026-01", nullptr, json({{"session_hours", 12.5}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.Usage(ctx, "acme", "2026-01"))->SessionHours, 12.5); }},
        {"GET", "/v1/orgs/acme/usage", nullptr, json({{"org", "acme"}}),
         [](auto& c, auto& ctx) { OK(c.Usage(ctx, "acme", "")); }},
    });
}

// SetExamRules always sends attempts, opens_at, closes_at and pass_mark, writing null for each one
// that is unset. LabSlug is not sent, since the slug travels in the path.
TEST_F(Endpoints, SetExamRulesSendsAllFourKeysAndMayClear) {
    client::ExamRules rules;
    rules.LabSlug = "not-sent";
    rules.PassMark = 70;
    // Two answers are served in turn: the first, with cleared false, for the call that sets
    // pass_mark, and the second, with cleared true, for the call that leaves it unset.
    api.on("PUT", "/v1/orgs/acme/exam-rules/web",
           std::vector<Answer>{json({{"lab_slug", "web"}, {"pass_mark", 70}, {"cleared", false}}),
                               json({{"lab_slug", "web"}, {"cleared", true}})});
    auto r = c.SetExamRules(ctx, "acme", "web", rules);
    ASSERT_TRUE(r) << r.error().message();
    // The outer check is the call's success. The inner one is whether rules came back, which
    // happens only when cleared is false.
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->PassMark, 70);
    // The keys keep the order attempts, opens_at, closes_at, pass_mark, whichever fields are set.
    EXPECT_EQ(api.requests().back().body, R"({"attempts":null,"opens_at":null,"closes_at":null,"pass_mark":70})");

    rules = {};
    rules.Attempts = 2;
    // The +01:00 offset is kept as given in the body rather than converted.
    rules.OpensAt = *base::Time::parseRFC3339("2026-03-01T09:00:00+01:00");
    r = c.SetExamRules(ctx, "acme", "web", rules);
    ASSERT_TRUE(r);
    // cleared true in the answer leaves the inner result empty even though the call succeeded.
    EXPECT_FALSE(*r);
    EXPECT_EQ(api.requests().back().body,
              R"({"attempts":2,"opens_at":"2026-03-01T09:00:00+01:00","closes_at":null,"pass_mark":null})");
}

// Image push flow: start, fetch upload URLs per blob, complete blobs, resume, finish, then inspect
// and delete. The same start body goes to the org path when an org is given and to /v1/pushes when
// it is empty.
TEST_F(Endpoints, PushesAndImages) {
    client::PushStart start;
    start.Name = "web";
    start.Tag = "v1";
    start.ManifestDigest = "sha256:m";
    start.MediaType = "application/vnd.oci.image.manifest.v1+json";
    start.Blobs = {{"sha256:b1", 1024, "application/vnd.oci.image.layer.v1.tar+gzip"}};
    start.Client = "ruvictl/v1.4.0 linux/amd64";
    const char* startBody =
        R"({"name":"web","tag":"v1","manifest_digest":"sha256:m","media_type":"application/vnd.oci.image.manifest.v1+json",)"
        R"("blobs":[{"digest":"sha256:b1","size":1024,"media_type":"application/vnd.oci.image.layer.v1.tar+gzip"}],)"
        R"("client":"ruvictl/v1.4.0 linux/amd64"})";
    // One push record, reused as the answer for start, resume and get.
    Json push = {{"push", "p_1"}, {"state", "open"}, {"expires_at", "2026-01-01T00:00:00Z"}};
    check({
        {"POST", "/v1/orgs/acme/pushes", startBody, json(push),
         [&](auto& c, auto& ctx) { EXPECT_EQ(OK(c.StartPush(ctx, "acme", start))->ID, "p_1"); }},
        {"POST", "/v1/pushes", startBody, json(push), [&](auto& c, auto& ctx) { OK(c.StartPush(ctx, "", start)); }},
        {"POST", "/v1/pushes/p_1/urls", R"({"digest":"sha256:b1","parts":null})",
         json({{"urls", {{{"number", 0}, {"url", "https://s/x?sig=1"}, {"headers", {{"content-md5", "abc"}}}}}}}),
         [](auto& c, auto& ctx) {
             // A nullopt parts list sends parts as null. Each returned URL carries its own headers
             // map.
             auto u = OK(c.PushURLs(ctx, "p_1", "sha256:b1", std::nullopt));
             ASSERT_EQ(u->size(), 1u);
             EXPECT_EQ(u->at(0).Headers.at("content-md5"), "abc");
         }},
        {"POST", "/v1/pushes/p_1/urls", R"({"digest":"sha256:b1","parts":[{"number":2,"md5":"q83vEjRWeJA="}]})",
         json({{"urls", Json::array()}}),
         [](auto& c, auto& ctx) {
             // With a parts list, each PartSum becomes an object with number and md5.
             OK(c.PushURLs(ctx, "p_1", "sha256:b1", std::vector<client::PartSum>{{2, "q83vEjRWeJA="}}));
         }},
        {"POST", "/v1/pushes/p_1/blobs/sha256:b1/complete", nullptr, unreadable(),
         [](auto& c, auto& ctx) { OK(c.CompleteBlob(ctx, "p_1", "sha256:b1", std::nullopt)); }},
        {"POST", "/v1/pushes/p_1/blobs/sha256:b1/complete", R"({"parts":[]})", unreadable(),
         [](auto& c, auto& ctx) { OK(c.CompleteBlob(ctx, "p_1", "sha256:b1", std::vector<client::PartETag>{})); }},
        {"POST", "/v1/pushes/p_1/blobs/sha256:b1/complete", R"({"parts":[{"number":1,"etag":"\"e1\""}]})", unreadable(),
         [](auto& c, auto& ctx) {
             // CompleteBlob tells nullopt apart from an empty list: nullopt sends no body at all,
             // while an empty vector sends parts as []. ETags keep their inner quotes, escaped in
             // the JSON.
             OK(c.CompleteBlob(ctx, "p_1", "sha256:b1", std::vector<client::PartETag>{{1, "\"e1\""}}));
         }},
        {"POST", "/v1/pushes/p_1/resume", nullptr, json(push),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.ResumePush(ctx, "p_1"))->State, "open"); }},
        {"POST", "/v1/pushes/p_1/finish", R"({"manifest":"eyJtIjoxfQ=="})", json({{"name", "web"}, {"tag", "v1"}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.FinishPush(ctx, "p_1", R"({"m":1})", std::nullopt))->Tag, "v1"); }},
        {"POST", "/v1/pushes/p_1/finish", R"({"manifest":"bQ==","config":"Y2Zn"})", json({{"name", "web"}}),
         [](auto& c, auto& ctx) { OK(c.FinishPush(ctx, "p_1", "m", "cfg")); }},
        {"GET", "/v1/pushes/p%2F1", nullptr, json(push), [](auto& c, auto& ctx) { OK(c.GetPush(ctx, "p/1")); }},
        {"DELETE", "/v1/pushes/p_1", nullptr, Answer::noContent(),
         [](auto& c, auto& ctx) { OK(c.DeletePush(ctx, "p_1")); }},
        {"GET", "/v1/orgs/acme/pushes", nullptr,
         json({{"pushes", {push}}, {"refusals", {{{"day", "2026-01-01"}, {"code", "push_limit"}, {"count", 2}}}}}),
         [](auto& c, auto& ctx) {
             // One answer gives both the pushes and the daily refusal counts.
             auto l = OK(c.OrgPushes(ctx, "acme"));
             EXPECT_EQ(l->Pushes.at(0).ID, "p_1");
             EXPECT_EQ(l->Refusals.at(0).Count, 2);
         }},
        {"GET", "/v1/orgs/acme/images", nullptr,
         json({{"images", {{{"name", "web"}, {"own_bytes", 5000000000LL}}}}, {"quota", {{"count_limit", 10}}}}),
         [](auto& c, auto& ctx) {
             // own_bytes is larger than 32 bits holds and must come through decoding intact.
             auto i = OK(c.OrgImages(ctx, "acme"));
             EXPECT_EQ(i->Images.at(0).OwnBytes, 5000000000LL);
             EXPECT_EQ(i->Quota.CountLimit, 10);
         }},
        {"DELETE", "/v1/orgs/acme/images/team%2Fweb/v1", nullptr, Answer::noContent(),
         [](auto& c, auto& ctx) { OK(c.DeleteOrgImage(ctx, "acme", "team/web", "v1")); }},
        {"GET", "/v1/images/names", nullptr, json({{"images", {"ubuntu-24.04", "debian-12"}}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.ImageNames(ctx))->at(1), "debian-12"); }},
    });
}

// Lab file uploads: list, start, request part URLs, complete, get a download link, delete. The
// helper checks at the end confirm the path builders percent-encode each argument as one segment.
TEST_F(Endpoints, LabFiles) {
    check({
        {"GET", "/v1/labs/web/files", nullptr,
         json({{"files", {{{"name", "a.csv"}, {"size", 10}}}}, {"available", true}, {"max_bytes", 1 << 30}}),
         [](auto& c, auto& ctx) {
             auto f = OK(c.ListLabFiles(ctx, "web"));
             EXPECT_TRUE(f->Available);
             EXPECT_EQ(f->Files.at(0).Size, 10);
         }},
        {"POST", "/v1/labs/web/files", R"({"name":"data.csv","size":100})",
         json({{"name", "data.csv"}, {"size", 100}, {"part_size", 64}, {"parts", 2}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.StartLabFile(ctx, "web", "data.csv", 100))->Parts, 2); }},
        {"POST", "/v1/labs/web/files/a%20b/urls", R"({"parts":[2]})",
         json({{"urls", {{{"n", 2}, {"url", "https://s/p2"}, {"size", 36}}}}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.LabFileURLs(ctx, "web", "a b", {2}))->at(0).Size, 36); }},
        {"POST", "/v1/labs/web/files/data.csv/complete", nullptr, json({{"name", "data.csv"}, {"state", "ready"}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.CompleteLabFile(ctx, "web", "data.csv"))->State, "ready"); }},
        {"GET", "/v1/labs/web/files/data.csv/link", nullptr, json({{"url", "https://s/dl"}, {"expires_in", 60}}),
         [](auto& c, auto& ctx) { EXPECT_EQ(OK(c.LabFileLink(ctx, "web", "data.csv"))->URL, "https://s/dl"); }},
        {"DELETE", "/v1/labs/web/files/data.csv", nullptr, Answer::noContent(),
         [](auto& c, auto& ctx) { OK(c.DeleteLabFile(ctx, "web", "data.csv")); }},
    });
    // A slash inside a slug becomes %2F, so it stays within its own path segment.
    EXPECT_EQ(client::labFilesPath("a/b"), "/v1/labs/a%2Fb/files");
    EXPECT_EQ(client::pushPath("p_1"), "/v1/pushes/p_1");
    // Both the org and the class arguments are encoded separately: a space becomes %20 and a slash
    // %2F.
    EXPECT_EQ(client::classPath("my org", "c/1"), "/v1/orgs/my%20org/classes/c%2F1");
}

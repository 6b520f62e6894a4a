// The session commands run as an author runs them against the platform
// stand-in: create and start with their wait, ls, describe, submit and
// destroy, how a session is found, colour, and shell completion.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/process.h"
#include "sessions.h"
#include "support/pty.h"

using namespace std::chrono_literals;
using namespace testsessions;
using testsupport::RecordedRequest;
using Clock = std::chrono::steady_clock;

namespace {

// A minimal manifest with slug "bare" and one machine; SetUp writes it to lab/lab.md, and the PUT
// answer then reports it as version 3.
const std::string kBareLab =
    "---\nkind: Lab\nslug: bare\nmachines:\n  - {name: box, image: \"img:1\", resources: {cpus: 1, mem: "
    "512MiB}}\n---\n";

// A polled session detail with the given state and lab and one running machine whose terminal URL
// becomes the cockpit line; its deadline gives the "ends in 2h0m" in the summaries.
Json detail(const std::string& state, const std::string& lab = "bare") {
    return {{"id", kID},
            {"state", state},
            {"lab_slug", lab},
            {"ttl_deadline", fromNow(2 * 3600 + 30)},
            {"machines", {{{"name", "box"}, {"state", "running"}, {"terminal_url", "https://t.example/a899"}}}}};
}

class Sessions : public SessionTest {
protected:
    // Each test starts with the manifest on disk and with both the lab push and the session
    // creation answered.
    void SetUp() override {
        SessionTest::SetUp();
        write("lab/lab.md", kBareLab);
        api.on("PUT", "/v1/labs", Answer::json({{"slug", "bare"}, {"version", 3}}));
        api.on("POST", "/v1/sessions", Answer::json({{"id", kID}, {"student_token", "stok"}}));
    }
    // The session's state, poll after poll (the last one repeats).
    void polls(std::vector<Json> states) {
        std::vector<Answer> answers;
        for (auto& s : states) answers.push_back(Answer::json(s));
        api.on("GET", "/v1/sessions/" + kID, answers);
    }
    std::vector<RecordedRequest> gets() { return api.requests("GET", "/v1/sessions/" + kID); }
};

// Appends everything read from fd until read returns 0 at end of file or a negative value on
// error.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

}  // namespace

// Two provisioning answers come before ready, so two 500 ms waits happen first and the reported
// time must be at least 1.0 s.
TEST_F(Sessions, CreatePushesStartsAndWaitsPollingEveryHalfSecond) {
    polls({detail("provisioning"), detail("provisioning"), detail("ready")});
    auto r = ruvictl({"session", "create", "-f", "lab/lab.md", "--idempotency-key", "k1", "--host", "h1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // m[1] captures the seconds figure, the only part of the output that varies between runs.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(r.out, m,
                         std::regex("lab bare v3\n"
                                    "session a899c26e provisioning...\n"
                                    "session a899c26e ready in ([0-9.]+)s  \\(bare, 1 machine, ends in 2h0m\\)\n"
                                    "  cockpit  https://t.example/a899\n"
                                    "  student  stok\n")))
        << r.out;
    EXPECT_GE(std::stod(m[1]), 1.0);  // two intervals of 500 ms

    // Exactly five requests: the PUT, the POST and three GETs, which shows that polling stops once
    // the state is ready.
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "PUT /v1/labs");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /v1/sessions");
    // The body carries lab_slug, then host, and the idempotency key travels as a header, not in
    // the body.
    EXPECT_EQ(reqs[1].body, R"({"lab_slug":"bare","host":"h1"})");
    EXPECT_EQ(reqs[1].header("Idempotency-Key"), "k1");
    testsupport::expectBearer(reqs, "cs-token");
    // The first poll at once, then one every 500 ms from the end of the last.
    auto g = gets();
    ASSERT_EQ(g.size(), 3u);
    EXPECT_LT(g[0].at - reqs[1].at, 250ms);
    for (std::size_t i = 1; i < g.size(); i++) {
        EXPECT_GE(g[i].at - g[i - 1].at, 500ms);
        EXPECT_LT(g[i].at - g[i - 1].at, 950ms);
    }
}

// The first poll already answers ready, so there is no wait. With -q, both create and its "up"
// alias print only the full id, even when "-o json" is also given.
TEST_F(Sessions, CreateQuietAndJSON) {
    Json ready = {{"id", kID},
                  {"state", "ready"},
                  {"lab_slug", "bare"},
                  {"created_at", "2026-03-14T09:00:00Z"},
                  {"ready_at", "2026-03-14T09:00:41.5Z"},
                  {"ttl_deadline", "2026-03-14T11:00:00Z"},
                  {"host", {{"addr", "10.1.0.7"}}},
                  {"machines", Json::array()},
                  {"mode", "lesson"},
                  {"failure", "<none>"}};
    polls({ready});
    for (auto args : {std::vector<std::string>{"session", "create", "-f", "lab/lab.md", "-q"},
                      {"-o", "json", "up", "-q", "-f", "lab/lab.md"}}) {
        auto r = ruvictl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kID + "\n");
        EXPECT_EQ(r.err, "");
    }
    auto r = ruvictl({"session", "create", "-f", "lab/lab.md", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({
  "id": "a899c26e-1111-4222-8333-444455556666",
  "state": "ready",
  "lab_slug": "bare",
  "lab_title": "",
  "created_at": "2026-03-14T09:00:00Z",
  "ready_at": "2026-03-14T09:00:41.5Z",
  "destroyed_at": null,
  "owner": "",
  "ttl_deadline": "2026-03-14T11:00:00Z",
  "host": {
    "addr": "10.1.0.7"
  },
  "machines": [],
  "tasks": null,
  "mode": "lesson",
  "failure": "\u003cnone\u003e",
  "student_token": "stok"
}
)");
    // Without the key and host flags, neither is sent.
    auto posts = api.requests("POST", "/v1/sessions");
    // posts.back() is the third create, the only one without --idempotency-key and --host.
    EXPECT_EQ(posts.back().body, R"({"lab_slug":"bare"})");
    EXPECT_FALSE(posts.back().header("Idempotency-Key"));
}

// The failed state ends the wait. The text output keeps the lines printed so far, and stderr names
// the full id and failure_reason.
TEST_F(Sessions, CreateEndsWithTheWaitsError) {
    // A session that fails says why; a bad lab sends nothing.
    polls({detail("provisioning"), Json{{"id", kID}, {"state", "failed"}, {"failure_reason", "image pull failed"}}});
    auto r = ruvictl({"session", "create", "-f", "lab/lab.md"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "lab bare v3\nsession a899c26e provisioning...\n");
    EXPECT_EQ(r.err, "session " + kID + " ended failed: image pull failed\n");

    // Time-out: the poll that sees the deadline passed reports the last state.
    polls({detail("provisioning")});
    api.clearRequests();
    // With --timeout 1500ms the error shows the limit as "1.5s" together with the last state seen,
    // and -q also hides the progress lines.
    r = ruvictl({"session", "create", "-f", "lab/lab.md", "--timeout", "1500ms", "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "session " + kID + " not ready after 1.5s (state provisioning)\n");
    auto g = gets();
    EXPECT_GE(g.size(), 3u);  // at 0, 0.5, 1, 1.5 s: the fourth is past the deadline
    EXPECT_LE(g.size(), 4u);
    for (std::size_t i = 1; i < g.size(); i++) EXPECT_GE(g[i].at - g[i - 1].at, 500ms);

    // A slug containing a space fails the manifest check before any request is sent, including the
    // lab push.
    write("bad/lab.md", "---\nkind: Lab\nslug: Bad Slug\n---\n");
    api.clearRequests();
    r = ruvictl({"session", "create", "-f", "bad/lab.md"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("manifest: ")) << r.err;
    EXPECT_TRUE(api.requests().empty());
}

// Ctrl-C in the middle of a poll ends the command at once with the
// context's error; nothing polls after it.
TEST_F(Sessions, InterruptEndsTheWaitAtOnce) {
    std::atomic<pid_t> pid{0};
    std::atomic<int> seen{0};
    std::atomic<Clock::rep> signalled{0};
    api.on("GET", "/v1/sessions/" + kID, [&](const RecordedRequest&) {
        // The first poll is answered at once. On the second, the handler records the time, sends
        // SIGINT to the child and delays its own answer by 3 s, so the command is waiting on that
        // request when it is interrupted.
        if (++seen != 2) return Answer::json(detail("provisioning"));
        signalled = Clock::now().time_since_epoch().count();
        ::kill(pid, SIGINT);
        return Answer::json(detail("provisioning")).after(3s);
    });
    // The binary is started directly, not through ruvictl(), so the handler has its pid to signal;
    // it gets the fixture's environment plus a fixed PATH, an empty stdin and piped output.
    base::ProcessRequest req;
    req.argv = {RUVICTL_BINARY, "session", "create", "-f", "lab/lab.md"};
    std::vector<std::string> env;
    for (const auto& [k, v] : this->env()) env.push_back(k + "=" + v);
    env.push_back("PATH=/usr/bin:/bin");
    req.env = env;
    req.dir = home.path();
    req.in = base::Stdio::Null;
    req.out = req.err = base::Stdio::Pipe;
    auto p = base::startProcess(req);
    ASSERT_TRUE(p) << p.error().message();
    pid = p->pid();
    // Both pipes are read to end of file before wait() collects the exit status.
    std::string out = readAll(p->stdoutFd()), err = readAll(p->stderrFd());
    auto st = p->wait();
    auto ended = Clock::now();
    ASSERT_TRUE(st);
    // The interrupt gives exit code 1 and the cancellation message, and the poll count stays at 2.
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(out, "lab bare v3\nsession a899c26e provisioning...\n");
    EXPECT_EQ(err, "context canceled\n");
    ASSERT_EQ(seen, 2);
    // The time from the signal to the child's exit must be under 1 s, well below the 3 s delayed
    // answer.
    EXPECT_LT(ended - Clock::time_point(Clock::duration(signalled.load())), 1s);  // not the 3 s answer
}

// The catalogue lists acme-web as a lesson and acme-final as an exam, and each has its own lab
// detail route.
TEST_F(Sessions, StartFromTheCatalogue) {
    api.on("GET", "/v1/labs",
           Answer::json({{"labs",
                          {{{"slug", "acme-web"}, {"owner", "acme"}, {"mode", "lesson"}},
                           {{"slug", "acme-final"}, {"owner", "acme"}, {"mode", "exam"}}}}}));
    api.on("GET", "/v1/labs/acme-web", Answer::json({{"slug", "acme-web"}, {"owner", "acme"}, {"mode", "lesson"}}));
    api.on("GET", "/v1/labs/acme-final", Answer::json({{"slug", "acme-final"}, {"owner", "acme"}, {"mode", "exam"}}));
    polls({detail("ready", "acme-web")});

    // The short name "web" is found as acme-web in the catalogue, and the POST body carries the
    // full slug.
    auto r = ruvictl({"start", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The "m?s" accepts a ready time shown in milliseconds as well as seconds, and the summary
    // uses the name as typed.
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("session a899c26e provisioning...\n"
                                           "session a899c26e ready in [0-9.]+m?s  \\(web, 1 machine, ends in 2h0m\\)\n"
                                           "  cockpit  https://t.example/a899\n")))
        << r.out;
    EXPECT_EQ(api.requests("POST", "/v1/sessions").at(0).body, R"({"lab_slug":"acme-web"})");

    // Unlike create, start's JSON leaves out student_token.
    r = ruvictl({"start", "acme-web", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = base::decodeJSON(r.out);
    ASSERT_TRUE(j) << r.out;
    EXPECT_EQ((*j)["lab_slug"], "acme-web");  // as returned
    EXPECT_FALSE(j->contains("student_token"));

    // An exam starts in the browser only.
    api.clearRequests();
    r = ruvictl({"start", "final"});
    expectRefusal(r, "final is an exam. Start it in the browser: " + api.url() + "/account/exam?lab=acme-final");
    EXPECT_TRUE(api.requests("POST", "/v1/sessions").empty());
    r = ruvictl({"start"});
    expectRefusal(r, "accepts 1 arg(s), received 0");
}

// One ready row, eight ended rows that alternate destroyed and failed, then provisioning and
// expiring; e0000000 is the only row with an address.
TEST_F(Sessions, LsShowsTheLiveAndTheLastFiveEnded) {
    Json rows = Json::array();
    rows.push_back(row("11111111-0", "ready"));
    for (int i = 0; i < 8; i++)
        rows.push_back(row("e" + std::to_string(i) + "000000-0", i % 2 ? "failed" : "destroyed"));
    rows.push_back(row("22222222-0", "provisioning"));
    rows.push_back(row("33333333-0", "expiring"));
    rows[1]["addresses"] = {{{"machine", "box"}, {"address", "10.0.0.2"}}};
    sessions(rows);

    // Live rows all stay in listing order, but only the first five ended rows (e0 to e4) are
    // shown, and the footer counts the other 8 - 5 = 3.
    auto r = ruvictl({"session", "ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "ID        LAB      STATE         ENDS IN  ADDRESSES\n"
              "11111111  web-101  ready         2h0m     \n"
              "e0000000  web-101  destroyed     -        box 10.0.0.2\n"
              "e1000000  web-101  failed        -        \n"
              "e2000000  web-101  destroyed     -        \n"
              "e3000000  web-101  failed        -        \n"
              "e4000000  web-101  destroyed     -        \n"
              "22222222  web-101  provisioning  2h0m     \n"
              "33333333  web-101  expiring      2h0m     \n"
              "3 more that ended (ruvictl session ls --all)\n");
    // The listing is fetched in a single request with limit=500.
    EXPECT_EQ(api.requests("GET", "/v1/sessions").at(0).query, "limit=500");

    // "ls" with --all -q prints all 11 full ids in listing order, including the ended ones the
    // table hid.
    r = ruvictl({"ls", "--all", "-q"});
    std::string ids;
    for (const auto& s : rows) ids += s["id"].get<std::string>() + "\n";
    EXPECT_EQ(r.out, ids);

    // JSON wins over -q; an empty list is [].
    sessions(Json::array({{{"id", kID},
                           {"state", "ready"},
                           {"lab_slug", "web-101"},
                           {"mode", "lesson"},
                           {"ttl_deadline", "2026-03-14T11:00:00Z"},
                           {"created_at", "2026-03-14T09:00:00Z"},
                           {"addresses", {{{"machine", "box"}, {"address", "10.0.0.2"}}}},
                           {"tasks", {{"passed", 1}, {"total", 2}}}}}));
    // Fields missing from the listed row, owner and student_ref, appear as empty strings in the
    // JSON.
    r = ruvictl({"session", "ls", "-q", "-o", "json"});
    EXPECT_EQ(r.out, R"([
  {
    "id": "a899c26e-1111-4222-8333-444455556666",
    "state": "ready",
    "lab_slug": "web-101",
    "mode": "lesson",
    "owner": "",
    "student_ref": "",
    "ttl_deadline": "2026-03-14T11:00:00Z",
    "created_at": "2026-03-14T09:00:00Z",
    "addresses": [
      {
        "machine": "box",
        "address": "10.0.0.2"
      }
    ],
    "tasks": {
      "passed": 1,
      "total": 2
    }
  }
]
)");
    // An empty list prints "[]" in JSON, while the table prints only a header, here without the
    // ADDRESSES column.
    sessions(Json::array());
    r = ruvictl({"session", "ls", "-o", "json"});
    EXPECT_EQ(r.out, "[]\n");
    r = ruvictl({"session", "ls"});
    EXPECT_EQ(r.out, "ID  LAB  STATE  ENDS IN\n");
}

// One ready row and six failed rows: five failed rows are shown and one is counted in the dimmed
// footer.
TEST_F(Sessions, TablesAreColouredOnATerminalOnly) {
    Json rows = Json::array({row(kID, "ready")});
    for (int i = 0; i < 6; i++) rows.push_back(row("e" + std::to_string(i) + "000000-0", "failed"));
    sessions(rows);
    testsupport::RunRequest req;
    req.args = {"session", "ls"};
    req.env = env();
    req.dir = home.path();
    // Stdout is a terminal and stderr a pipe. Headers and footer are dimmed, ready is shown in
    // green and failed in red, and every colour ends with the reset code.
    auto onTerminal = testsupport::runOnTerminals(RUVICTL_BINARY, req, {.out = true, .err = false});
    ASSERT_EQ(onTerminal.status, 0) << onTerminal.failure << onTerminal.err;
    const std::string dim = "\x1b[2m", off = "\x1b[0m";
    EXPECT_TRUE(onTerminal.out.starts_with(dim + "ID" + off + "        " + dim + "LAB" + off)) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find("\x1b[32mready\x1b[0m"), std::string::npos) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find("\x1b[31mfailed\x1b[0m"), std::string::npos) << onTerminal.out;
    EXPECT_TRUE(onTerminal.out.ends_with(dim + "1 more that ended (ruvictl session ls --all)" + off + "\n"))
        << onTerminal.out;

    // With NO_COLOR set, a terminal gets the same bytes as a pipe, and neither contains an escape
    // character.
    req.env["NO_COLOR"] = "1";
    auto noColour = testsupport::runOnTerminals(RUVICTL_BINARY, req, {.out = true, .err = false});
    auto piped = ruvictl({"session", "ls"});
    EXPECT_EQ(noColour.out, piped.out);
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
    EXPECT_TRUE(piped.out.ends_with("\n1 more that ended (ruvictl session ls --all)\n")) << piped.out;

    // The summary's state word, too.
    api.on("GET", "/v1/sessions/" + kID, Answer::json(detail("ready")));
    req.args = {"session", "describe", "a8"};
    req.env.erase("NO_COLOR");
    auto summary = testsupport::runOnTerminals(RUVICTL_BINARY, req, {.out = true, .err = false});
    EXPECT_TRUE(summary.out.starts_with("session a899c26e \x1b[32mready\x1b[0m  (bare, 1 machine, ends in 2h0m)\n"))
        << summary.out;
}

// How commands find their session, through describe (live states wanted)
// and task check (ready wanted).
TEST_F(Sessions, FindingTheSession) {
    // The list of live states that appears in the refusal when no session is given and none is
    // live.
    const std::string live = "[ready provisioning pending expiring]";
    // listed is the platform's session list, described is the full id that must be fetched, and
    // err is the expected refusal.
    struct Case {
        std::vector<std::string> args;
        Json listed;
        std::string described;  // the full id asked for, or empty
        std::string err;
    } cases[] = {
        {{"session", "describe"}, Json::array({row(kID, "provisioning"), row(kOther, "destroyed")}), kID, ""},
        {{"session", "status"},
         Json::array({row(kOther, "failed")}),
         "",
         "no session in state " + live + "; pass a session id"},
        {{"session", "describe"},
         Json::array({row(kID, "ready"), row(kOther, "pending")}),
         "",
         "2 candidate sessions; pass a session id (ruvictl session ls)"},
        {{"session", "describe", "a8"}, Json::array({row(kID, "destroyed"), row(kOther, "ready")}), kID, ""},
        {{"session", "describe", "-s", "b7d0"}, Json::array({row(kID, "ready"), row(kOther, "ready")}), kOther, ""},
        {{"session", "describe", "zz"},
         Json::array({row(kID, "ready")}),
         "",
         "no session matching \"zz\" (ruvictl session ls)"},
        {{"session", "describe", "a"},
         Json::array({row(kID, "ready"), row("a0000000-x", "ready")}),
         "",
         "2 sessions match \"a\"; give more of the id"},
        {{"session", "describe", "BOOT-a899c26e"}, Json::array({row(kID, "failed")}), kID, ""},
        {{"session", "describe", "IMAGE_PULL-a899c26e"}, Json::array({row(kID, "failed")}), kID, ""},
        {{"session", "describe", "BOOT-a899c26e1"},
         Json::array({row(kID, "failed")}),
         "",
         "no session matching \"BOOT-a899c26e1\" (ruvictl session ls)"},
    };
    // Each case gets a fresh request log and list, and the detail route echoes the asked id. A
    // success makes exactly one detail GET, and its summary has no "ready in"; a refusal makes
    // none. Every case lists exactly once.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        api.clearRequests();
        sessions(c.listed);
        // The detail answer takes its id from the request path, so the summary prefix shows which
        // session was actually fetched.
        api.on("GET", "/v1/sessions/*", [](const RecordedRequest& r) {
            Json d = detail("ready");
            d["id"] = r.path.substr(std::string("/v1/sessions/").size());
            return Answer::json(d);
        });
        auto r = ruvictl(c.args);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(api.requests("GET", "/v1/sessions/*").size(), 1u);
            EXPECT_EQ(api.requests("GET", "/v1/sessions/*")[0].path, "/v1/sessions/" + c.described);
            EXPECT_TRUE(r.out.starts_with("session " + c.described.substr(0, 8) + " ready  (bare")) << r.out;
            EXPECT_EQ(r.out.find("ready in "), std::string::npos);  // no time taken
        } else {
            expectRefusal(r, c.err);
            EXPECT_TRUE(api.requests("GET", "/v1/sessions/*").empty());
        }
        EXPECT_EQ(listings(), 1u);
    }

    // A whole id is used as it is: no listing, and the platform's refusal.
    api.clearRequests();
    // A whole id skips the listing and goes straight to the detail GET, so the platform's 404
    // message is what the user sees.
    api.on("GET", "/v1/sessions/*", Answer::json({{"error", "session not found"}}, 404));
    auto r = ruvictl({"session", "describe", kOther});
    expectRefusal(r, "session not found");
    EXPECT_EQ(listings(), 0u);

    // Giving both -s and a positional id is refused, and so are two positional ids.
    r = ruvictl({"session", "describe", "-s", "a899c26e", "a899c26e"});
    expectRefusal(r, "pass either -s or a positional session id, not both");
    r = ruvictl({"session", "describe", "a", "b"});
    expectRefusal(r, "accepts at most 1 arg(s), received 2");

    // The sole ready session, not the provisioning one; every page walked.
    api.clearRequests();
    // Page one holds only a provisioning session and a next_cursor, and page two holds a ready
    // one; "task check" needs ready, so it must follow the cursor, which makes two listings.
    api.on("GET", "/v1/sessions", [](const RecordedRequest& req) {
        if (req.query.find("cursor=p2") != std::string::npos)
            return Answer::json({{"sessions", {row(kOther, "ready")}}});
        return Answer::json({{"sessions", {row(kID, "provisioning")}}, {"next_cursor", "p2"}});
    });
    api.on("GET", "/v1/sessions/*/tasks", Answer::json({{"tasks", Json::array()}}));
    r = ruvictl({"task", "check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "all 0 checks passed\n");
    EXPECT_EQ(api.requests("GET", "/v1/sessions/*/tasks").at(0).path, "/v1/sessions/" + kOther + "/tasks");
    EXPECT_EQ(listings(), 2u);
}

// Submit picks the sole ready session, and the text counts questions with "1 question" but "0
// questions".
TEST_F(Sessions, SubmitAndDestroy) {
    sessions(Json::array({row(kID, "ready")}));
    api.on("POST", "/v1/sessions/" + kID + "/submit",
           Answer::json({{"submitted_at", "2026-03-14T09:05:07Z"}, {"submitted_by", "student"}, {"questions", 1}}));
    auto r = ruvictl({"session", "submit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "session a899c26e submitted, grading 1 question  (ruvictl session describe a899c26e)\n");
    // JSON mode prints the submit answer's fields in the order the platform sent them.
    r = ruvictl({"session", "submit", "a8", "-o", "json"});
    EXPECT_EQ(r.out,
              "{\n  \"submitted_at\": \"2026-03-14T09:05:07Z\",\n  \"submitted_by\": \"student\",\n"
              "  \"questions\": 1\n}\n");
    api.on("POST", "/v1/sessions/" + kID + "/submit", Answer::json({{"questions", 0}}));
    r = ruvictl({"session", "submit"});
    EXPECT_EQ(r.out, "session a899c26e submitted, grading 0 questions  (ruvictl session describe a899c26e)\n");
    // Submitting wants a ready session.
    sessions(Json::array({row(kID, "provisioning")}));
    expectRefusal(ruvictl({"session", "submit"}), "no session in state [ready]; pass a session id");

    api.on("DELETE", "/v1/sessions/" + kID, Answer::noContent());
    // destroy with no id and its "down" alias with a prefix both reach the same session, which
    // makes two DELETEs.
    for (auto args : {std::vector<std::string>{"session", "destroy"}, {"down", "a899"}}) {
        r = ruvictl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "session a899c26e tearing down\n");
    }
    EXPECT_EQ(api.requests("DELETE", "/v1/sessions/*").size(), 2u);
    // JSON mode prints only the destroyed session's full id.
    r = ruvictl({"session", "destroy", "-o", "json"});
    EXPECT_EQ(r.out, "{\n  \"id\": \"" + kID + "\"\n}\n");
    // A 409 from the DELETE is passed through as the refusal text.
    api.on("DELETE", "/v1/sessions/" + kID, Answer::json({{"error", "session already ended"}}, 409));
    expectRefusal(ruvictl({"down"}), "session already ended");
}

// bash, with the completion script sourced, completes session ids from the
// platform and lab slugs; a platform that fails or is slow completes nothing.
TEST_F(Sessions, BashCompletesSessionsAndLabs) {
    // Three sessions, one of them destroyed; c0000000 is never offered, and the others are offered
    // as their first eight characters.
    sessions(Json::array(
        {row(kID, "ready", "web-101"), row(kOther, "provisioning", "db-201"), row("c0000000-0", "destroyed")}));
    api.on("GET", "/v1/labs",
           Answer::json({{"labs", {{{"slug", "web-101"}, {"title", "Web"}}, {{"slug", "db-201"}}}}}));
    // exec offers the live ids, a "b" prefix narrows them to one, and nothing is offered after
    // "--". -s completes ids, and "--session=a" keeps the flag in front; start offers lab slugs,
    // and "d" narrows them to db-201.
    auto r = bashCompletion(R"sh(
t ruvictl exec ''
t ruvictl exec b
t ruvictl exec a899c26e -- ''
t ruvictl task ls -s ''
t ruvictl session describe --session=a
t ruvictl start ''
t ruvictl lab describe d
)sh");
    ASSERT_EQ(r.status, 0) << r.failure << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "a899c26e,b7d0e4f1\n"
              "b7d0e4f1\n"
              "\n"
              "a899c26e,b7d0e4f1\n"
              "--session=a899c26e\n"
              "web-101,db-201\n"
              "db-201\n");

    // The platform refuses, or takes longer than two seconds: nothing.
    api.on("GET", "/v1/sessions", Answer::json({{"error", "down"}}, 500));
    // A 500 answer leaves only the ":4" line, with no candidates and nothing on stderr.
    auto c = ruvictl({"__complete", "exec", ""});
    EXPECT_EQ(c.out, ":4\n");
    EXPECT_EQ(c.err, "");
    // The listing answer is delayed 5 s, but the command returns in under 3 s with no candidates.
    api.on("GET", "/v1/sessions", Answer::json({{"sessions", {row(kID, "ready")}}}).after(5s));
    auto began = Clock::now();
    c = ruvictl({"__complete", "session", "destroy", ""});
    EXPECT_LT(Clock::now() - began, 3s);
    EXPECT_EQ(c.out, ":4\n");
    // Not signed in: nothing is asked.
    std::filesystem::remove(configPath());
    api.clearRequests();
    c = ruvictl({"__complete", "exec", ""});
    EXPECT_EQ(c.out, ":4\n");
    EXPECT_TRUE(api.requests().empty());
}

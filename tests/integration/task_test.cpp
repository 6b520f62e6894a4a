// task ls and task check (and the hidden tasks and check): the table, the
// checks run one after another, and the pass-or-fail exit status.
#include <gtest/gtest.h>

#include "sessions.h"

using namespace testsessions;
using testsupport::RecordedRequest;

namespace {

// Builds one row of the tasks listing; every row has machine "box" and title "Task <id>", which
// the expected tables below rely on.
Json task(const std::string& id, const std::string& state, bool inFlight = false) {
    return {{"id", id}, {"title", "Task " + id}, {"machine", "box"}, {"state", state}, {"in_flight", inFlight}};
}

// Every test starts with session kID listed as ready; the helpers then program how the API answers
// the task list and the check requests.
class Tasks : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        sessions(Json::array({row(kID, "ready")}));
    }
    // Answers every GET of kID's task list with the same tasks and progress, however many checks
    // have been posted.
    void listed(Json tasks, Json progress) {
        api.on("GET", "/v1/sessions/" + kID + "/tasks", Answer::json({{"tasks", tasks}, {"progress", progress}}));
    }
    // Each check started is done at its first poll with this verdict.
    void verdicts(std::map<std::string, Json> done) {
        // Shared by both handlers, captured by value as a shared_ptr: the POST handler records a
        // task id, and the GET handler then reports that task's verdict instead of pending and in
        // flight.
        auto started = std::make_shared<std::set<std::string>>();
        api.on("POST", "/v1/sessions/*/tasks/*/check", [started](const RecordedRequest& r) {
            // The path ends in /tasks/<id>/check; dropping the 6 characters of "/check" leaves
            // .../tasks/<id>, and the text after the last slash is the id, e.g.
            // "/v1/sessions/s/tasks/t2/check" gives "t2".
            auto path = r.path.substr(0, r.path.size() - 6);
            started->insert(path.substr(path.rfind('/') + 1));
            return Answer::json({{"check_id", "c1"}});
        });
        api.on("GET", "/v1/sessions/" + kID + "/tasks", [done, started](const RecordedRequest&) {
            Json tasks = Json::array();
            // done is a std::map, so rows come out in id order (t1 before t2), the order in which
            // the checks are expected to run.
            for (const auto& [id, t] : done) tasks.push_back(started->contains(id) ? t : task(id, "pending", true));
            return Answer::json({{"tasks", tasks}});
        });
    }
    // Ids of the check POSTs recorded since the last clearRequests, in request order, parsed as in
    // verdicts.
    std::vector<std::string> checked() {
        std::vector<std::string> ids;
        for (const auto& r : api.requests("POST", "/v1/sessions/*/tasks/*/check")) {
            auto path = r.path.substr(0, r.path.size() - 6);
            ids.push_back(path.substr(path.rfind('/') + 1));
        }
        return ids;
    }
};

}  // namespace

TEST_F(Tasks, LsTableAndJSON) {
    // The last line comes from the progress object, not from counting rows; passed shows as ok,
    // pending in flight as ..., failed as -.
    listed({task("t1", "passed"), task("t2", "pending", true), task("t3", "failed")}, {{"passed", 1}, {"total", 3}});
    // The hidden tasks command, given the session positionally, must print exactly the same table.
    for (auto args : {std::vector<std::string>{"task", "ls"}, {"tasks", "a899"}}) {
        auto r = ruvictl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "STATE  TASK  MACHINE  TITLE\n"
                  "ok     t1    box      Task t1\n"
                  "...    t2    box      Task t2\n"
                  "-      t3    box      Task t3\n"
                  "1/3 passed\n");
    }
    // An empty list still prints the header and a 0/0 line; JSON output passes tasks and progress
    // through, indented by two spaces.
    listed(Json::array(), {{"passed", 0}, {"total", 0}});
    auto r = ruvictl({"task", "ls", "-o", "json"});
    EXPECT_EQ(r.out, "{\n  \"tasks\": [],\n  \"progress\": {\n    \"passed\": 0,\n    \"total\": 0\n  }\n}\n");
    r = ruvictl({"task", "ls"});
    EXPECT_EQ(r.out, "STATE  TASK  MACHINE  TITLE\n0/0 passed\n");
    // The hidden form needs its session id and refuses it when given both by -s and positionally.
    expectRefusal(ruvictl({"tasks"}), "accepts 1 arg(s), received 0");
    expectRefusal(ruvictl({"tasks", "-s", "a899", "a899"}), "pass either -s or a positional session id, not both");
}

TEST_F(Tasks, CheckRunsEachInOrderAndFailsOnAnyFailure) {
    Json t1 = task("t1", "passed"), t2 = task("t2", "failed");
    t1["last_exit"] = 0;
    t2["last_exit"] = 3;
    t2["last_output"] = "want x\n";
    verdicts({{"t1", t1}, {"t2", t2}});
    auto r = ruvictl({"task", "check"});
    EXPECT_EQ(r.status, 1);
    // Each output line of a failure is indented six spaces under its FAIL line.
    EXPECT_EQ(r.out, "PASS  t1 (exit 0)\nFAIL  t2 (exit 3)\n      want x\n\n");
    // A failure sets status 1 and puts the tally on standard error, yet every check still ran, in
    // id order.
    EXPECT_EQ(r.err, "1/2 checks failed\n");
    EXPECT_EQ(checked(), (std::vector<std::string>{"t1", "t2"}));

    // One task alone: -t, or the hidden check's second argument (-t wins).
    struct {
        std::vector<std::string> args;
        std::string task;
    } one[] = {{{"task", "check", "-t", "t1"}, "t1"},
               {{"check", "a899", "t1"}, "t1"},
               {{"check", "a899", "t1", "-t", "t2"}, "t2"}};
    // Without last_exit the FAIL line has no "(exit N)", and output with no final newline still
    // splits into two indented lines.
    t2.erase("last_exit");
    t2["last_output"] = "a\nb";
    verdicts({{"t1", t1}, {"t2", t2}});
    for (const auto& c : one) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Cleared so checked() sees only this run's POSTs.
        api.clearRequests();
        r = ruvictl(c.args);
        EXPECT_EQ(checked(), std::vector<std::string>{c.task});
        if (c.task == "t1") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "PASS  t1 (exit 0)\nall 1 checks passed\n");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "FAIL  t2\n      a\n      b\n");
            EXPECT_EQ(r.err, "1/1 checks failed\n");
        }
    }
    // -o json changes nothing: the checks print text only.
    api.clearRequests();
    r = ruvictl({"-o", "json", "task", "check", "-t", "t1"});
    EXPECT_EQ(r.out, "PASS  t1 (exit 0)\nall 1 checks passed\n");
}

TEST_F(Tasks, AnErrorStopsTheChecks) {
    // t1 is still in flight when --wait runs out; t2 is never started.
    listed({task("t1", "pending", true), task("t2", "pending")}, {{"passed", 0}, {"total", 2}});
    api.on("POST", "/v1/sessions/*/tasks/*/check", Answer::json({{"check_id", "c1"}}));
    auto r = ruvictl({"task", "check", "--wait", "600ms"});
    expectRefusal(r, "check t1 still running after 600ms");
    EXPECT_EQ(checked(), std::vector<std::string>{"t1"});

    // A 409 on t1's check carries an error text, which becomes the refusal as it stands.
    api.on("POST", "/v1/sessions/*/tasks/t1/check", Answer::json({{"error", "task t1 has no check"}}, 409));
    api.clearRequests();
    r = ruvictl({"task", "check", "-t", "t1"});
    expectRefusal(r, "task t1 has no check");
    r = ruvictl({"task", "check", "-t", "t9"});
    expectRefusal(r, "task t9 not found in session " + kID);
}

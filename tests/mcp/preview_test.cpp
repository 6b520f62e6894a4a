// The preview tools through the TypeScript SDK's client against a platform
// stand-in that keeps sessions: a start that ends the earlier preview,
// pushes the scratch copy and waits; status while provisioning, ready,
// failed and ended elsewhere; commands and checks; the cockpit link; the
// end; the refusals; and a start cancelled by the client in its wait.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/time.h"
#include "cli/mcp.h"
#include "labsdk/manifest/manifest.h"
#include "mcp/sdk.h"
#include "support/eventually.h"

namespace {

using namespace testmcp;
using testsupport::RecordedRequest;

const std::string kPreviewSlug = manifest::PreviewSlug("acme", "u-1");
const std::string kNotReady = "the preview is destroyed, not ready: read preview_status, or start it again";
const std::string kNoPreview = "no preview: start one with preview_start";
const std::string kTerminal = "https://term.example/s/client";

std::string queryValue(std::string_view query, std::string_view key) {
    for (std::size_t at = 0; at <= query.size();) {
        auto amp = std::min(query.find('&', at), query.size());
        std::string_view pair = query.substr(at, amp - at);
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        at = amp + 1;
    }
    return "";
}

// The platform's side of sessions, as far as previews meet it. A created
// session is "provisioning" on its first read and then boots as `boot`
// says; a deleted one is "expiring" on its next read and "destroyed" after.
// Every session has the tasks t1 (whose check fails) and t2 (which passes).
class Sessions {
public:
    struct Task {
        std::string id, title, state = "pending";
        bool inFlight = false;
        std::optional<int> lastExit;
        std::string lastOutput;
    };
    struct Session {
        std::string id, lab, state;
        std::string failureCode, failureReason;
        int reads = 0;
        std::vector<Task> tasks;
    };
    // Run when a step of the plan lists the images: the test's way to let
    // the platform change between two tool calls. Set before the plan runs.
    std::function<void(Sessions&)> between;

    explicit Sessions(testsupport::PlatformStandIn& api) {
        api.on("POST", "/v1/sessions", [this](const RecordedRequest& r) { return create(r); });
        api.on("GET", "/v1/sessions", [this](const RecordedRequest& r) { return list(r); });
        api.on("GET", "/v1/sessions/*", [this](const RecordedRequest& r) { return read(r); });
        api.on("DELETE", "/v1/sessions/*", [this](const RecordedRequest& r) { return end(r); });
        api.on("GET", "/v1/sessions/*/tasks", [this](const RecordedRequest& r) { return tasks(r); });
        api.on("POST", "/v1/sessions/*/tasks/*/check", [this](const RecordedRequest& r) { return check(r); });
        api.on("POST", "/v1/sessions/*/exec", [this](const RecordedRequest& r) { return exec(r); });
        api.on("GET", "/v1/execs/*", [this](const RecordedRequest& r) { return execStatus(r); });
        api.on("GET", "/v1/images/names", [this](const RecordedRequest&) {
            if (between) between(*this);
            return Answer::json({{"images", {"base:6.1.167"}}});
        });
    }

    // What a new session becomes after its first read: "ready", "failed",
    // or "provisioning" (it stays so).
    void booting(std::string state) {
        std::lock_guard lk(mu_);
        boot_ = std::move(state);
    }
    std::string booting() {
        std::lock_guard lk(mu_);
        return boot_;
    }
    // The exam's rule from now on: checks run only at submit.
    void examRules() {
        std::lock_guard lk(mu_);
        exam_ = true;
    }

    // A session that runs already (started in the web app, say).
    std::string add(const std::string& lab, const std::string& state) {
        std::lock_guard lk(mu_);
        return addLocked(lab, state);
    }
    void set(const std::string& id, const std::string& state) {
        std::lock_guard lk(mu_);
        sessions_.at(id).state = state;
    }
    std::string state(const std::string& id) {
        std::lock_guard lk(mu_);
        return sessions_.at(id).state;
    }
    // The sessions, oldest first.
    std::vector<std::string> ids() {
        std::lock_guard lk(mu_);
        return order_;
    }

private:
    static std::string idOf(const RecordedRequest& r, std::size_t segment) {
        std::string_view p = r.path;
        for (std::size_t i = 0; i < segment; i++) p.remove_prefix(p.find('/') + 1);
        return std::string(p.substr(0, p.find('/')));
    }

    std::string addLocked(const std::string& lab, const std::string& state) {
        std::string id = fmt::format("5e55{:04d}-1111-4222-8333-444455556666", order_.size() + 1);
        Session s{id, lab, state};
        s.tasks = {{"t1", "Install nginx"}, {"t2", "Publish the page"}};
        sessions_[id] = s;
        order_.push_back(id);
        return id;
    }

    Answer create(const RecordedRequest& r) {
        std::lock_guard lk(mu_);
        std::string id = addLocked(r.json()["lab_slug"].get<std::string>(), "provisioning");
        return Answer::json({{"id", id}, {"student_token", "st-1"}});
    }

    Answer list(const RecordedRequest& r) {
        std::string lab = queryValue(r.query, "lab"), state = queryValue(r.query, "state");
        std::lock_guard lk(mu_);
        Json rows = Json::array();
        // Newest first, as the platform lists them.
        for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
            const Session& s = sessions_.at(*it);
            bool live = s.state != "destroyed" && s.state != "failed";
            if ((!lab.empty() && s.lab != lab) || (state == "live" && !live)) continue;
            rows.push_back({{"id", s.id}, {"state", s.state}, {"lab_slug", s.lab}});
        }
        return Answer::json({{"sessions", rows}});
    }

    Answer read(const RecordedRequest& r) {
        std::lock_guard lk(mu_);
        auto it = sessions_.find(idOf(r, 3));
        if (it == sessions_.end()) return Answer::json({{"error", "session not found"}}, 404);
        Session& s = it->second;
        if (s.reads++ > 0) {
            if (s.state == "provisioning" && boot_ != "provisioning") s.state = boot_;
            if (s.state == "failed" && s.failureCode.empty()) {
                s.failureCode = "IMAGE_PULL-5e550001";
                s.failureReason = "image pull failed";
            }
        }
        Json d{{"id", s.id},
               {"state", s.state},
               {"lab_slug", s.lab},
               {"ttl_deadline", ttl_},
               {"machines",
                {{{"name", "web"}, {"state", "running"}, {"terminal_url", ""}, {"init", {{"done", 1}, {"total", 1}}}},
                 {{"name", "client"}, {"state", "running"}, {"terminal_url", kTerminal}}}},
               {"init_runs",
                {{{"machine", "web"},
                  {"name", "init_10_readme.sh"},
                  {"state", "done"},
                  {"exit_code", 0},
                  {"output_tail", "readme written\n"}}}},
               {"failure_code", s.failureCode},
               {"failure_reason", s.failureReason}};
        if (s.state == "expiring") s.state = "destroyed";
        return Answer::json(d);
    }

    Answer end(const RecordedRequest& r) {
        std::lock_guard lk(mu_);
        auto it = sessions_.find(idOf(r, 3));
        if (it == sessions_.end()) return Answer::json({{"error", "session not found"}}, 404);
        it->second.state = "expiring";
        return Answer::noContent();
    }

    Answer tasks(const RecordedRequest& r) {
        std::lock_guard lk(mu_);
        Session& s = sessions_.at(idOf(r, 3));
        Json rows = Json::array();
        int passed = 0;
        for (auto& t : s.tasks) {
            if (t.inFlight) {
                t.inFlight = false;
                bool pass = t.id == "t2";
                t.state = pass ? "passed" : "failed";
                t.lastExit = pass ? 0 : 1;
                t.lastOutput = pass ? "" : "nginx is not active\n";
            }
            passed += t.state == "passed";
            Json row{{"id", t.id},           {"title", t.title},
                     {"state", t.state},     {"in_flight", t.inFlight},
                     {"last_exit", nullptr}, {"last_output", t.lastOutput}};
            if (t.lastExit) row["last_exit"] = *t.lastExit;
            rows.push_back(row);
        }
        return Answer::json({{"tasks", rows}, {"progress", {{"passed", passed}, {"total", s.tasks.size()}}}});
    }

    Answer check(const RecordedRequest& r) {
        std::lock_guard lk(mu_);
        Session& s = sessions_.at(idOf(r, 3));
        if (exam_) return Answer::json({{"error", "an exam runs its checks at submit"}}, 409);
        for (auto& t : s.tasks)
            if (t.id == idOf(r, 5)) {
                if (t.state == "passed")
                    return Answer::json({{"error", "task already passed"}, {"code", "already_passed"}}, 409);
                t.inFlight = true;
                return Answer::json({{"check_id", "c-" + t.id}});
            }
        return Answer::json({{"error", "task not found"}}, 404);
    }

    // What a command gives: "exit 3" fails, "big" writes more than an
    // answer carries, "vanish" loses its machine.
    Answer exec(const RecordedRequest& r) {
        std::lock_guard lk(mu_);
        std::string id = "e-" + std::to_string(execs_.size() + 1);
        std::string line = r.json()["command"].back().get<std::string>();
        Json result{{"exit_code", 0},
                    {"stdout_b64", base::base64Encode("ok\n")},
                    {"stderr_b64", ""},
                    {"stdout_truncated", false},
                    {"stderr_truncated", false},
                    {"timed_out", false}};
        Json status{{"state", "done"}, {"result", result}};
        if (line == "exit 3") {
            status["result"]["exit_code"] = 3;
            status["result"]["stdout_b64"] = "";
            status["result"]["stderr_b64"] = base::base64Encode("boom\n");
        } else if (line == "big") {
            status["result"]["stdout_b64"] = base::base64Encode(std::string(cli::dataCap + 10, 'o'));
            status["result"]["stdout_truncated"] = true;
        } else if (line == "vanish") {
            status = {{"state", "failed"}, {"result", nullptr}, {"error", "machine web went away"}};
        }
        execs_[id] = status;
        return Answer::json({{"exec_id", id}});
    }

    Answer execStatus(const RecordedRequest& r) {
        std::lock_guard lk(mu_);
        auto it = execs_.find(idOf(r, 3));
        if (it == execs_.end()) return Answer::json({{"error", "exec not found"}}, 404);
        // Running on the first read.
        if (!execReads_[it->first]++) return Answer::json({{"state", "running"}});
        return Answer::json(it->second);
    }

    std::mutex mu_;
    std::string boot_ = "ready";
    bool exam_ = false;
    const std::string ttl_ = base::Time::fromUnix(base::Time::now().unix() + 3600).formatRFC3339();
    std::map<std::string, Session> sessions_;
    std::vector<std::string> order_;
    std::map<std::string, Json> execs_;
    std::map<std::string, int> execReads_;
};

class Preview : public SDK {
protected:
    void SetUp() override {
        SDK::SetUp();
        if (IsSkipped()) return;
        owner();
    }
    // The requests of a kind, as "METHOD path" in the order they came.
    std::vector<std::string> trail(std::function<bool(const RecordedRequest&)> keep) {
        std::vector<std::string> out;
        for (const auto& r : api.requests())
            if (keep(r)) out.push_back(r.method + " " + r.path);
        return out;
    }
    // A result's structured content, or a failure naming what came instead.
    static Json content(const Json& step) {
        EXPECT_FALSE(step["ok"].value("isError", false)) << step.dump();
        return step["ok"].value("structuredContent", Json());
    }
    static std::string error(const Json& step) {
        EXPECT_EQ(step["ok"].value("isError", false), true) << step.dump();
        return step["ok"].value("isError", false) ? textOf(step) : "";
    }

    Sessions platform{api};
};

TEST_F(Preview, AStartEndsTheEarlierPreviewPushesTheCopyAndWaits) {
    // A preview live in the web app, and a session of the lab itself.
    std::string earlier = platform.add(kPreviewSlug, "ready");
    std::string own = platform.add("first-site", "ready");
    std::string dir = labCopy();

    Json t = drive(plan({call("preview_start", {{"dir", dir}}), call("preview_status")}));
    auto ids = platform.ids();
    ASSERT_EQ(ids.size(), 3u);
    const std::string& fresh = ids[2];

    Json started = content(t["results"][0]);
    EXPECT_EQ(started["note"], cli::dataNote);
    EXPECT_EQ(started["session_id"], fresh);
    EXPECT_EQ(started["state"], "ready");
    EXPECT_TRUE(started.contains("ends_at"));
    EXPECT_EQ(started["machines"], Json::parse(R"([{"name":"web","state":"running","init_done":1,"init_total":1},
                                                  {"name":"client","state":"running"}])"));
    EXPECT_EQ(started["tasks"], Json::parse(R"([{"id":"t1","title":"Install nginx","state":"pending"},
                                               {"id":"t2","title":"Publish the page","state":"pending"}])"));
    EXPECT_EQ(started["init_runs"], Json::parse(R"([{"machine":"web","name":"init_10_readme.sh","state":"done",
                                                    "exit_code":0,"output":"readme written\n"}])"));
    EXPECT_FALSE(started.contains("failure_code"));
    EXPECT_EQ(content(t["results"][1]), started);

    // The earlier preview was ended and gone before the copy was stored;
    // then the session was asked for and awaited.
    auto order =
        trail([&](const RecordedRequest& r) { return r.path.starts_with("/v1/sessions") || r.path == "/v1/labs"; });
    std::vector<std::string> want = {"GET /v1/sessions",
                                     "DELETE /v1/sessions/" + earlier,
                                     "GET /v1/sessions/" + earlier,
                                     "GET /v1/sessions/" + earlier,
                                     "PUT /v1/labs",
                                     "POST /v1/sessions",
                                     "GET /v1/sessions/" + fresh,
                                     "GET /v1/sessions/" + fresh};
    ASSERT_GE(order.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + want.size()), want);
    auto listed = api.requests("GET", "/v1/sessions");
    EXPECT_EQ(queryValue(listed[0].query, "state"), "live");
    EXPECT_EQ(queryValue(listed[0].query, "lab"), kPreviewSlug);
    EXPECT_EQ(platform.state(own), "ready");  // the lab's own session is not the preview

    // The copy: the same document under the preview slug, as scratch.
    auto puts = api.requests("PUT", "/v1/labs");
    ASSERT_EQ(puts.size(), 1u);
    std::string source = base::readFile(dir + "/lab.md").value();
    std::string copy = source;
    copy.replace(copy.find("slug: first-site"), 16, "slug: " + kPreviewSlug);
    EXPECT_EQ(puts[0].json()["manifest_yaml"], copy);
    EXPECT_EQ(puts[0].json()["scratch"], true);
    EXPECT_FALSE(puts[0].json()["tasks"].empty());
    EXPECT_EQ(api.requests("POST", "/v1/sessions")[0].json()["lab_slug"], kPreviewSlug);
    EXPECT_TRUE(api.requests("GET", "/v1/labs/**").empty());  // the lab itself untouched
    testsupport::expectBearer(api.requests(), "cs-token");
}

TEST_F(Preview, ASecondStartEndsTheFirstAndTheEndEndsTheSecond) {
    std::string dir = labCopy();
    Json t = drive(
        plan({call("preview_start", {{"dir", dir}}), call("preview_start", {{"dir", dir}}), call("preview_end")}));
    auto ids = platform.ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(content(t["results"][0])["session_id"], ids[0]);
    EXPECT_EQ(content(t["results"][1])["session_id"], ids[1]);
    EXPECT_EQ(platform.state(ids[0]), "destroyed");
    // The end answers at once, without waiting for the session to go.
    EXPECT_EQ(content(t["results"][2]), Json({{"ended", ids[1]}}));
    EXPECT_EQ(platform.state(ids[1]), "expiring");
    EXPECT_EQ(api.requests("DELETE", "/v1/sessions/" + ids[0]).size(), 1u);
    EXPECT_EQ(api.requests("DELETE", "/v1/sessions/" + ids[1]).size(), 1u);
    EXPECT_EQ(api.requests("PUT", "/v1/labs").size(), 2u);
}

TEST_F(Preview, StatusWhileProvisioningFailedAndReady) {
    std::string dir = labCopy();
    // The first session fails as it boots; the second never gets there
    // within the start's wait, and is ready once the platform lets it.
    platform.booting("failed");
    platform.between = [](Sessions& p) {
        if (p.booting() == "failed")
            p.booting("provisioning");
        else
            p.set(p.ids().back(), "ready");
    };
    Json t = drive(plan({call("preview_start", {{"dir", dir}}), call("image_list"),
                         call("preview_start", {{"dir", dir}, {"wait_seconds", 1}}), call("preview_status"),
                         call("image_list"), call("preview_status")}));
    const Json& r = t["results"];
    Json failed = content(r[0]);
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["failure_code"], "IMAGE_PULL-5e550001");
    EXPECT_EQ(failed["failure_reason"], "image pull failed");
    EXPECT_FALSE(failed.contains("ends_at"));
    EXPECT_FALSE(failed.contains("tasks"));

    Json starting = content(r[2]);
    EXPECT_EQ(starting["state"], "provisioning");
    EXPECT_TRUE(starting.contains("ends_at"));
    EXPECT_FALSE(starting.contains("tasks"));  // tasks are read only once it is ready
    EXPECT_EQ(content(r[3])["state"], "provisioning");
    EXPECT_EQ(content(r[5])["state"], "ready");
    EXPECT_EQ(content(r[5])["tasks"].size(), 2u);
    // The failed session was not live: the second start ended nothing.
    EXPECT_TRUE(api.requests("DELETE", "/v1/sessions/*").empty());
}

TEST_F(Preview, CommandsAndChecks) {
    std::string dir = labCopy();
    platform.between = [](Sessions& p) { p.examRules(); };
    Json t = drive(
        plan({call("preview_start", {{"dir", dir}}), call("preview_exec", {{"machine", "web"}, {"command", "exit 3"}}),
              call("preview_exec", {{"machine", "web"}, {"command", "big"}, {"timeout_seconds", 1000}}),
              call("preview_exec", {{"machine", "web"}, {"command", "vanish"}, {"timeout_seconds", 5}}),
              call("preview_check"), call("preview_check", {{"task", "t2"}}), call("image_list"),
              call("preview_check", {{"task", "t1"}})}));
    const Json& r = t["results"];
    EXPECT_EQ(content(r[1]), Json({{"note", cli::dataNote}, {"exit_code", 3}, {"stdout", ""}, {"stderr", "boom\n"}}));
    Json big = content(r[2]);
    EXPECT_EQ(big["truncated"], true);
    // (Compared as a whole, without printing 16 KiB when it differs.)
    std::string capped = std::string(cli::dataCap, 'o') + "\u2026[truncated 10 bytes]";
    EXPECT_TRUE(big["stdout"] == capped) << big["stdout"].get<std::string>().size();
    EXPECT_EQ(error(r[3]), "exec failed: machine web went away");
    // The command line goes to sh -c as it is; the time-outs are bounded.
    auto execs = api.requests("POST", "/v1/sessions/*/exec");
    ASSERT_EQ(execs.size(), 3u);
    EXPECT_EQ(execs[0].json(), Json::parse(R"({"machine":"web","command":["sh","-c","exit 3"],"timeout_seconds":60})"));
    EXPECT_EQ(execs[1].json()["timeout_seconds"], 300);
    EXPECT_EQ(execs[2].json()["timeout_seconds"], 5);

    // Every check is started before the first wait.
    EXPECT_EQ(content(r[4]), Json::parse(R"({"note":")" + std::string(cli::dataNote) + R"(","checks":[
        {"id":"t1","state":"failed","last_exit":1,"output":"nginx is not active\n"},
        {"id":"t2","state":"passed","last_exit":0}]})"));
    auto checks = trail([](const RecordedRequest& r) { return r.path.find("/tasks") != std::string::npos; });
    std::string s = "/v1/sessions/" + platform.ids()[0];
    // (The first listing is the start's, the second the check's own.)
    ASSERT_GE(checks.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(checks.begin() + 1, checks.begin() + 5),
              std::vector<std::string>({"GET " + s + "/tasks", "POST " + s + "/tasks/t1/check",
                                        "POST " + s + "/tasks/t2/check", "GET " + s + "/tasks"}));
    // A task that passed already is answered with its state.
    EXPECT_EQ(content(r[5])["checks"], Json::parse(R"([{"id":"t2","state":"passed","last_exit":0}])"));
    EXPECT_EQ(error(r[7]),
              "an exam runs its checks at submit; an exam runs its checks only at submit, so prove them in a preview "
              "of a copy with mode: lesson");
}

TEST_F(Preview, OpenTheCockpit) {
    std::string dir = labCopy();
    api.on("GET", "/v1/labs/first-site", Answer::json({{"slug", "first-site"}, {"version", 2}}));
    Json t = drive(plan({call("preview_start", {{"dir", dir}}), call("preview_open"),
                         call("preview_open", {{"machine", "web"}}), call("preview_open", {{"machine", "db"}})}));
    const Json& r = t["results"];
    // The first machine with a terminal; the URL itself is not in the answer.
    EXPECT_EQ(content(r[1]), Json({{"opened", "client"}}));
    EXPECT_EQ(error(r[2]), "the preview has no machine \"web\" with a terminal");
    EXPECT_EQ(error(r[3]), "the preview has no machine \"db\" with a terminal");
    // The opener runs in the background.
    testsupport::eventually([&] { return fs::exists(home.join("opened")); });
    EXPECT_EQ(base::readFile(home.join("opened")).value_or(""), kTerminal + "#studio=first-site\n");
}

TEST_F(Preview, APreviewEndedElsewhere) {
    std::string dir = labCopy();
    platform.between = [](Sessions& p) { p.set(p.ids().back(), "destroyed"); };
    Json t = drive(plan({call("preview_start", {{"dir", dir}}), call("image_list"), call("preview_status"),
                         call("preview_exec", {{"machine", "web"}, {"command", "true"}}), call("preview_check"),
                         call("preview_open"), call("preview_end")}));
    const Json& r = t["results"];
    std::string id = platform.ids()[0];
    Json ended = content(r[2]);
    EXPECT_EQ(ended["state"], "destroyed");
    EXPECT_FALSE(ended.contains("ends_at"));
    EXPECT_FALSE(ended.contains("tasks"));
    for (int i : {3, 4, 5}) EXPECT_EQ(error(r[i]), kNotReady) << i;
    EXPECT_EQ(content(r[6]), Json({{"ended", id}}));
    EXPECT_TRUE(api.requests("DELETE", "/v1/sessions/*").empty());
    EXPECT_TRUE(api.requests("POST", "/v1/sessions/*/exec").empty());
}

TEST_F(Preview, WithoutAPreviewOnlyStartWorks) {
    // A preview listed by the platform is taken up even though this server
    // did not start it; here there is none, and no room for one.
    api.on("POST", "/v1/sessions", Answer::json({{"error", "You have too many sessions running."}}, 429));
    Json t = drive(plan({call("preview_status"), call("preview_exec", {{"machine", "web"}, {"command", "true"}}),
                         call("preview_check"), call("preview_open"), call("preview_end"),
                         call("preview_start", {{"dir", kExample}}), call("preview_status")}));
    const Json& r = t["results"];
    for (int i : {0, 1, 2, 3, 4, 6}) EXPECT_EQ(error(r[i]), kNoPreview) << i;
    EXPECT_EQ(error(r[5]), "You have too many sessions running. End a running session or preview to free one");
    auto lists = api.requests("GET", "/v1/sessions");
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists[0].query, "lab=" + kPreviewSlug + "&limit=1");
}

TEST_F(Preview, NothingIsPushedForALabThatCannotBePreviewed) {
    std::string dir = labCopy();
    std::string source = base::readFile(dir + "/lab.md").value();
    // The slug key written another way, and a line of the body that begins
    // with slug: the copy would have gone out under the lab's own slug.
    std::string quoted = source;
    quoted.replace(quoted.find("slug: first-site"), 16, "\"slug\": first-site");
    write("quoted/lab.md", quoted + "\nslug: first-site\n");
    fs::copy(dir + "/static", home.join("quoted/static"), fs::copy_options::recursive);
    fs::copy(dir + "/scripts", home.join("quoted/scripts"), fs::copy_options::recursive);
    write("broken/lab.md", "---\nkind: Lab\n---\n");
    platform.add(kPreviewSlug, "ready");

    Json t = drive(plan(
        {call("lab_validate", {{"dir", home.join("quoted")}}), call("preview_start", {{"dir", home.join("quoted")}}),
         call("lab_validate", {{"dir", home.join("broken")}}), call("preview_start", {{"dir", home.join("broken")}})}));
    const Json& r = t["results"];
    EXPECT_EQ(content(r[0])["slug"], "first-site");  // it is a lab, and a valid one
    EXPECT_EQ(error(r[1]), "the lab manifest has no slug: line");
    // A lab that does not load: the validator's own message.
    std::string refusal = content(r[2])["error"];
    EXPECT_TRUE(refusal.starts_with("manifest: ")) << refusal;
    EXPECT_EQ(error(r[3]), refusal);
    // No preview was ended, nothing stored, no session asked for.
    for (const auto& req : api.requests())
        EXPECT_TRUE(req.method == "GET" && req.path.starts_with("/v1/cli/sessions/")) << req.method << " " << req.path;
}

TEST_F(Preview, ACancelledStartStopsPollingAtOnce) {
    std::string dir = labCopy();
    platform.booting("provisioning");  // it never gets ready
    // A slow call beside the start keeps the client busy past the cancel;
    // the listing after it marks the moment the plan went on.
    api.on("GET", "/v1/images/names",
           std::vector<Answer>{Answer::json({{"images", Json::array()}}).after(std::chrono::milliseconds(2500)),
                               Answer::json({{"images", Json::array()}})});
    Json t =
        drive(plan({{{"op", "parallel"},
                     {"steps",
                      {{{"op", "cancel"}, {"name", "preview_start"}, {"arguments", {{"dir", dir}}}, {"afterMs", 1200}},
                       call("image_list")}}},
                    call("image_list")}));
    const Json& both = t["results"][0]["ok"];
    EXPECT_TRUE(both[0].contains("error")) << both[0].dump();
    ASSERT_EQ(platform.ids().size(), 1u);
    std::string id = platform.ids()[0];

    auto polls = api.requests("GET", "/v1/sessions/" + id);
    auto marks = api.requests("GET", "/v1/images/names");
    ASSERT_EQ(marks.size(), 2u);
    ASSERT_GE(polls.size(), 2u);  // it was waiting
    // Polling every 500 ms would have gone on until the mark; it stopped
    // with the cancel, more than a second before.
    EXPECT_LT(polls.back().at, marks[1].at - std::chrono::milliseconds(1000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(marks[1].at - polls.back().at).count() << " ms";
    // The session stays the platform's to end at its lifetime.
    EXPECT_TRUE(api.requests("DELETE", "/v1/sessions/*").empty());
    Json cancelledID;
    for (const auto& m : t["sent"])
        if (m.value("method", "") == "notifications/cancelled") cancelledID = m["params"]["requestId"];
    ASSERT_FALSE(cancelledID.is_null());
    for (const auto& m : t["received"]) EXPECT_NE(m.value("id", Json()), cancelledID) << m.dump();
}

}  // namespace

// lab ls, describe, publish and unpublish run as a user runs them, against
// the platform stand-in.
#include <gtest/gtest.h>

#include "support/ruvictl_test.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

// Signs in before each test; each test adds its own routes.
class Lab : public testsupport::PlatformTest {
protected:
    void SetUp() override { signIn(); }
    // The lab list in one page.
    void labs(Json list) { api.on("GET", "/v1/labs", Answer::json({{"labs", std::move(list)}})); }
};

// One lab record with most fields set, including a title and a description with characters the
// JSON printer must escape. The two fields the record lacks, shared_with and topics, print as
// null.
Json acmeWeb() {
    return {{"slug", "acme-web"},
            {"title", "Web <intro>"},
            {"version", 7},
            {"revision", ""},
            {"mode", "lesson"},
            {"machines", {{{"name", "web"}, {"image", "ubuntu:24.04"}}}},
            {"tasks", 3},
            {"owner", "acme"},
            {"tags", Json::array()},
            {"created_at", "2026-03-01T10:00:00.5Z"},
            {"published", true},
            {"published_at", "2026-03-02T08:00:00Z"},
            {"public", true},
            {"ttl_seconds", 3600},
            {"description", "Pages & servers"},
            {"task_titles", {"Install"}},
            {"split", false},
            {"updated_at", "2026-03-02T08:00:00Z"}};
}

// Each line two blanks further in, as an element of a printed list.
std::string indented(const std::string& text) {
    // Starts with two blanks and adds two more after each newline, so "a\nb" becomes "  a\n  b". A
    // trailing newline would leave two blanks at the end.
    std::string out = "  ";
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

// acmeWeb() as the JSON printer writes it (without the closing brace): every key in the record's order,
// absent lists as null, HTML-safe escaping.
const char* acmeWebJSON = R"({
  "slug": "acme-web",
  "title": "Web \u003cintro\u003e",
  "version": 7,
  "revision": "",
  "mode": "lesson",
  "machines": [
    {
      "name": "web",
      "image": "ubuntu:24.04"
    }
  ],
  "tasks": 3,
  "owner": "acme",
  "shared_with": null,
  "tags": [],
  "created_at": "2026-03-01T10:00:00.5Z",
  "published": true,
  "published_at": "2026-03-02T08:00:00Z",
  "public": true,
  "ttl_seconds": 3600,
  "description": "Pages \u0026 servers",
  "task_titles": [
    "Install"
  ],
  "split": false,
  "topics": null,
  "updated_at": "2026-03-02T08:00:00Z")";

// acmeWeb() plus the detail fields that describe receives: a task list and the overview.
Json acmeWebDetail() {
    Json d = acmeWeb();
    d["tasks_list"] = {{{"id", "install"}, {"title", "Install nginx"}, {"machine", "web"}},
                       {{"id", "page"}, {"title", "Write a page"}, {"machine", "web"}}};
    d["overview"] = "Hello.";
    return d;
}

}  // namespace

TEST_F(Lab, LsWalksEveryPageAndPrintsTableOrJSON) {
    // The first page is the request whose query is limit=500 alone. Any other query is the second
    // page, and its empty next_cursor ends the walk.
    api.on("GET", "/v1/labs", [](const testsupport::RecordedRequest& r) {
        if (r.query == "limit=500") return Answer::json({{"labs", {acmeWeb()}}, {"next_cursor", "c/2"}});
        // A sparse record: the fields it leaves out show the printer's zero values in the JSON
        // below.
        Json linux = {{"slug", "ruvi-linux"}, {"mode", "exam"}, {"revision", "r2026.1"}, {"shared_with", {"globex"}}};
        return Answer::json({{"labs", {linux}}, {"next_cursor", ""}});
    });
    auto r = ruvictl({"lab", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The LAB column shows short names and MACHINES counts machines. An absent owner or share
    // shows as -. The SHARED column appears because one lab is shared; the empty list below has no
    // such column.
    EXPECT_EQ(r.out,
              "LAB    MODE    MACHINES  TASKS  OWNER  VERSION  PUBLIC  SHARED\n"
              "web    lesson  1         3      acme   v7       yes     -\n"
              "linux  exam    0         0      -      r2026.1  -       globex\n");
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/labs?limit=500");
    // The cursor is sent back percent-escaped, with "/" as %2F, ahead of limit.
    EXPECT_EQ(reqs[1].target, "/v1/labs?cursor=c%2F2&limit=500");
    EXPECT_EQ(reqs[0].body, "");
    testsupport::expectBearer(reqs, "cs-token");

    r = ruvictl({"lab", "ls", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The array nests acmeWebJSON two blanks deeper and closes it. The sparse lab shows zero
    // values: empty strings, 0, false, null lists and the zero time.
    EXPECT_EQ(r.out, "[\n" + indented(std::string(acmeWebJSON) + "\n}") + ",\n" + R"(  {
    "slug": "ruvi-linux",
    "title": "",
    "version": 0,
    "revision": "r2026.1",
    "mode": "exam",
    "machines": null,
    "tasks": 0,
    "owner": "",
    "shared_with": [
      "globex"
    ],
    "tags": null,
    "created_at": "0001-01-01T00:00:00Z",
    "published": false,
    "published_at": null,
    "public": false,
    "ttl_seconds": 0,
    "description": "",
    "task_titles": null,
    "split": false,
    "topics": null,
    "updated_at": "0001-01-01T00:00:00Z"
  }
]
)");
}

TEST_F(Lab, LsOfNoLabs) {
    // A null list, and below it an empty list, print only the table header in text and null in
    // JSON.
    labs(nullptr);
    auto r = ruvictl({"lab", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LAB  MODE  MACHINES  TASKS  OWNER  VERSION  PUBLIC\n");
    r = ruvictl({"-o", "json", "lab", "ls"});
    EXPECT_EQ(r.out, "null\n");
    labs(Json::array());
    r = ruvictl({"-o", "json", "lab", "ls"});
    EXPECT_EQ(r.out, "null\n");
}

TEST_F(Lab, DescribeResolvesTheShortName) {
    // Only acme-web answers to the short name web here. Describe therefore lists once, then
    // fetches that lab by its full slug.
    labs({acmeWeb(), {{"slug", "acme-db"}, {"owner", "acme"}}});
    api.on("GET", "/v1/labs/acme-web", Answer::json(acmeWebDetail()));
    auto r = ruvictl({"lab", "describe", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "acme-web  lesson  v7  published  owner acme  public\n"
              "machines:\n"
              "  web  ubuntu:24.04\n"
              "tasks:\n"
              "  install  Install nginx  (web)\n"
              "  page     Write a page   (web)\n");
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/labs?limit=500");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/v1/labs/acme-web");
    testsupport::expectBearer(reqs, "cs-token");

    Json detail = acmeWebDetail();
    // opens_at is given as null and closes_at is left out, yet both print as null.
    detail["exam_rules"] = {{"attempts", 2}, {"attempts_used", 1}, {"opens_at", nullptr}, {"pass_mark", 70}};
    api.on("GET", "/v1/labs/acme-web", Answer::json(detail));
    r = ruvictl({"-o", "json", "lab", "describe", "acme-web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(acmeWebJSON) + R"(,
  "tasks_list": [
    {
      "id": "install",
      "title": "Install nginx",
      "machine": "web"
    },
    {
      "id": "page",
      "title": "Write a page",
      "machine": "web"
    }
  ],
  "overview": "Hello.",
  "exam_rules": {
    "attempts": 2,
    "attempts_used": 1,
    "opens_at": null,
    "closes_at": null,
    "pass_mark": 70
  }
}
)");
    // Without exam rules the key is left out.
    api.on("GET", "/v1/labs/acme-web", Answer::json(acmeWebDetail()));
    // Without exam rules the key is dropped, so overview becomes the last key.
    r = ruvictl({"-o", "json", "lab", "describe", "acme-web"});
    EXPECT_EQ(r.out.find("exam_rules"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"overview\": \"Hello.\"\n}\n"), std::string::npos) << r.out;
}

TEST_F(Lab, AShortNameOfSeveralLabsIsRefused) {
    // Two owners each have a lab whose short name is web.
    labs({acmeWeb(), {{"slug", "globex-web"}, {"owner", "globex"}}});
    auto r = ruvictl({"lab", "describe", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\"web\" is more than one lab: acme-web, globex-web. Use the full slug.\n");
    // Only the listing was requested: the ambiguity is caught before any request for a lab.
    EXPECT_EQ(api.requests().size(), 1u);
    r = ruvictl({"lab", "publish", "web"});
    EXPECT_EQ(r.err, "\"web\" is more than one lab: acme-web, globex-web. Use the full slug.\n");
    // publish refuses the same way, before it posts anything.
    EXPECT_TRUE(api.requests("POST", "/**").empty());

    // The full slug is never ambiguous.
    api.on("GET", "/v1/labs/globex-web", Answer::json({{"slug", "globex-web"}, {"mode", "lesson"}}));
    r = ruvictl({"lab", "describe", "globex-web"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Fields missing from the answer print as defaults: v0, draft, owner - and no machines.
    EXPECT_EQ(r.out, "globex-web  lesson  v0  draft  owner -\nmachines:\n");
}

TEST_F(Lab, PublishAndUnpublish) {
    labs(Json::array({acmeWeb()}));  // a one-element braced list would be copied as the object itself
    api.on("POST", "/v1/labs/*/publish", Answer::json(acmeWebDetail()));
    Json draft = acmeWebDetail();
    draft["published"] = false;
    draft["published_at"] = nullptr;
    api.on("DELETE", "/v1/labs/*/publish", Answer::json(draft));

    // The publication time in the local zone of the machine running it.
    auto r = ruvictl({"lab", "publish", "web"}, {{"TZ", "XYZ-5:30"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "acme-web published 2026-03-02T13:30:00+05:30\n");
    // With UTC0 the time prints with Z.
    r = ruvictl({"lab", "publish", "web"}, {{"TZ", "UTC0"}});
    EXPECT_EQ(r.out, "acme-web published 2026-03-02T08:00:00Z\n");
    r = ruvictl({"lab", "unpublish", "acme-web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "acme-web is a draft\n");
    r = ruvictl({"-o", "json", "lab", "unpublish", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The JSON form of unpublish prints the draft record that the DELETE returned.
    EXPECT_NE(r.out.find("\"published\": false,\n  \"published_at\": null,\n"), std::string::npos) << r.out;
    // The first 26 characters show the output opens with the slug key.
    EXPECT_EQ(r.out.substr(0, 26), "{\n  \"slug\": \"acme-web\",\n  ");

    // The short name web was turned into acme-web before each request, and the request bodies are
    // empty.
    auto posts = api.requests("POST", "/**");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].target, "/v1/labs/acme-web/publish");
    EXPECT_EQ(posts[0].body, "");
    auto deletes = api.requests("DELETE", "/**");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[1].target, "/v1/labs/acme-web/publish");
    testsupport::expectBearer(api.requests(), "cs-token");

    // A name that is no lab's goes on as typed, escaped as one segment.
    api.clearRequests();
    api.on("POST", "/v1/labs/*/publish", Answer::json({{"error", "lab not found"}}, 404));
    // "a/b c" matches no listed lab, so it is used as typed.
    r = ruvictl({"lab", "publish", "a/b c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lab not found\n");
    // The slash and the space are escaped so the name stays one path segment.
    EXPECT_EQ(api.requests("POST", "/**").at(0).target, "/v1/labs/a%2Fb%20c/publish");
}

TEST_F(Lab, RefusalsOfThePlatform) {
    // The listing itself is refused, and ls prints the platform's error.
    api.on("GET", "/v1/labs", Answer::json({{"error", "token revoked"}}, 401));
    auto r = ruvictl({"lab", "ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "token revoked\n");
    // The list failing does not stop describe: the name is used as typed and
    // the lab's own request reports.
    api.on("GET", "/v1/labs/*", Answer::text(502, "<html>bad gateway</html>", "text/html"));
    r = ruvictl({"lab", "describe", "web"});
    EXPECT_EQ(r.status, 1);
    // The HTML page is not shown; only the HTTP status is reported.
    EXPECT_EQ(r.err, "the platform answered HTTP 502; try again\n");
    // The name went out as typed, because the failed list could not resolve it.
    EXPECT_EQ(api.requests("GET", "/v1/labs/*").at(0).target, "/v1/labs/web");
    for (const auto& req : api.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer cs-token");
}

TEST_F(Lab, NeedsASignInAndAnArgument) {
    // Removing the config leaves no sign-in, and every lab command refuses before making any
    // request.
    std::remove(configPath().c_str());
    for (auto args : std::vector<std::vector<std::string>>{
             {"lab", "ls"}, {"lab", "describe", "x"}, {"lab", "push"}, {"lab", "publish", "x"}}) {
        auto r = ruvictl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "not signed in: run ruvictl auth login, or set RUVI_TOKEN\n");
    }
    auto r = ruvictl({"lab", "describe"});
    // Argument errors come from command parsing and make no request either.
    EXPECT_EQ(r.err, "accepts 1 arg(s), received 0\n");
    r = ruvictl({"lab", "ls", "extra"});
    EXPECT_EQ(r.err, "unknown command \"extra\" for \"ruvictl lab ls\"\n");
    EXPECT_TRUE(api.requests().empty());
}

// The author CLI has none of the operator-only commands and flags.
TEST_F(Lab, NoOperatorSwitchesInTheAuthorCLI) {
    // Operator flags are unknown to this CLI.
    auto r = ruvictl({"lab", "push", "--share", "globex"});
    EXPECT_EQ(r.err, "unknown flag: --share\n");
    r = ruvictl({"lab", "push", "--owner", "acme"});
    EXPECT_EQ(r.err, "unknown flag: --owner\n");
    for (const char* op : {"public", "private", "delete"}) {
        r = ruvictl({"lab", op, "acme-web"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("unknown command \"" + std::string(op) + "\" for \"ruvictl lab\"", 0), 0u) << r.err;
    }
    // The help lists each author command, indented.
    auto help = ruvictl({"lab", "--help"});
    for (const char* want : {"  validate", "  ls", "  describe", "  push", "  publish", "  unpublish"})
        EXPECT_NE(help.out.find(want), std::string::npos) << want << "\n" << help.out;
    // "public " with its trailing blank would match a public command entry, but not publish or
    // unpublish.
    EXPECT_EQ(help.out.find("public "), std::string::npos) << help.out;
    EXPECT_TRUE(api.requests().empty());
}

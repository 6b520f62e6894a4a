// saved ls and saved rm against the platform stand-in.
#include <gtest/gtest.h>

#include "sessions.h"

using namespace testsessions;

namespace {

// Builds one copy as the list endpoint returns it: available, with no deletion time and no note,
// and only id, slug, place and bytes varying.
Json copy(const std::string& id, const std::string& slug, const std::string& place, std::int64_t bytes) {
    return {{"id", id},
            {"slug", slug},
            {"title", "T"},
            {"place", place},
            {"state", "saved"},
            {"bytes", bytes},
            {"saved_at", "2026-03-10T10:00:00Z"},
            {"last_started_at", "2026-03-14T20:00:00Z"},
            {"deletes_at", nullptr},
            {"note", ""},
            {"available", true}};
}

class Saved : public SessionTest {
protected:
    // Three copies: web-101 saved in two places, and db-201 in one place but unavailable, with a
    // deletion time and a note; any DELETE is answered with no content.
    void SetUp() override {
        SessionTest::SetUp();
        Json gone = copy("s3", "db-201", "eu-1", 1048577);
        gone["available"] = false;
        gone["deletes_at"] = "2026-04-01T12:00:00Z";
        gone["note"] = "idle for 30 days";
        api.on("GET", "/v1/saved-labs",
               Answer::json(
                   {{"saved_labs", {copy("s1", "web-101", "eu-1", 1), copy("s2", "web-101", "us-2", 1048576), gone}},
                    {"counted", 3},
                    {"limit", 5}}));
        api.on("DELETE", "/v1/saved-labs/*", Answer::noContent());
    }
    // The POSIX TZ sign is inverted, so "-5:30" is 5:30 ahead of UTC; a start at 20:00 UTC
    // therefore shows as the next local day in the table.
    std::map<std::string, std::string> env() const override {
        auto e = SessionTest::env();
        e["TZ"] = "XST-5:30";  // local dates: 5:30 east of UTC
        return e;
    }
};

}  // namespace

// Sizes round up to whole MiB: 1 byte and 1048576 bytes both show as "1 MiB", while 1048577 bytes
// shows as "2 MiB". The footer is built from counted and limit.
TEST_F(Saved, LsTableAndJSON) {
    auto r = ruvictl({"saved", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "SLUG     PLACE  STATE                  SIZE   LAST STARTED  DELETED ON  NOTE\n"
              "web-101  eu-1   saved                  1 MiB  2026-03-15    -           -\n"
              "web-101  us-2   saved                  1 MiB  2026-03-15    -           -\n"
              "db-201   eu-1   saved (not available)  2 MiB  2026-03-15    2026-04-01  idle for 30 days\n"
              "3 of 5 saved labs count toward the limit\n");
    // JSON mode prints the platform's object with its three top-level keys, indented by two
    // spaces.
    r = ruvictl({"saved", "ls", "-o", "json"});
    auto j = base::decodeJSON(r.out);
    ASSERT_TRUE(j) << r.out;
    EXPECT_EQ(j->size(), 3u);
    EXPECT_EQ((*j)["saved_labs"][2]["note"], "idle for 30 days");
    EXPECT_TRUE(r.out.starts_with("{\n  \"saved_labs\": [\n    {\n      \"id\": \"s1\",\n")) << r.out;
}

// A slug saved in two places needs --place, and a slug in one place needs none. A place that holds
// no copy gives "no saved copy", and -o json still prints the text line.
TEST_F(Saved, RmDeletesExactlyOneCopy) {
    struct {
        std::vector<std::string> args;
        std::string deleted;  // the id, or empty
        std::string out, err;
    } cases[] = {
        {{"saved", "rm", "web-101"}, "", "", "web-101 is saved in eu-1 and us-2: name one with --place\n"},
        {{"saved", "rm", "web-101", "--place", "us-2"}, "s2", "deleted the saved copy of web-101 in us-2\n", ""},
        {{"saved", "rm", "db-201"}, "s3", "deleted the saved copy of db-201 in eu-1\n", ""},
        {{"saved", "rm", "db-201", "--place", "us-2"}, "", "", "no saved copy of db-201\n"},
        {{"saved", "rm", "nope"}, "", "", "no saved copy of nope\n"},
        {{"-o", "json", "saved", "rm", "db-201"}, "s3", "deleted the saved copy of db-201 in eu-1\n", ""},
    };
    // Requests are cleared before each case, so the DELETE count belongs to that case alone, and
    // status 1 is expected exactly when an error text is.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        api.clearRequests();
        auto r = ruvictl(c.args);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        auto dels = api.requests("DELETE", "/v1/saved-labs/*");
        if (c.deleted.empty()) {
            EXPECT_TRUE(dels.empty());
        } else {
            ASSERT_EQ(dels.size(), 1u);
            EXPECT_EQ(dels[0].path, "/v1/saved-labs/" + c.deleted);
        }
    }
    // Replacing the DELETE route with a 409 checks that the platform's error message is what the
    // user sees.
    api.on("DELETE", "/v1/saved-labs/*", Answer::json({{"error", "copy in use"}}, 409));
    expectRefusal(ruvictl({"saved", "rm", "db-201"}), "copy in use");
}

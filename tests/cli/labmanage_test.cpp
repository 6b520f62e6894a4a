// Short lab names, finding the lab a typed name means, and the text views
// of labs.
#include "cli/labmanage.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "cli/globals.h"
#include "support/platform_standin.h"
#include "support/scoped_env.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

// Builds a summary with only slug, owner and share list set. Every other field keeps its default,
// which the table shows as v0, 0 and blanks.
client::LabSummary lab(std::string slug, std::string owner, base::List<std::string> shared = {}) {
    client::LabSummary l;
    l.Slug = std::move(slug);
    l.Owner = std::move(owner);
    l.SharedWith = std::move(shared);
    return l;
}

// Short names are on for each test here and switched back off afterwards, so other suites see full
// slugs.
class ShortNames : public ::testing::Test {
protected:
    void SetUp() override { cli::shortLabNames = true; }
    void TearDown() override { cli::shortLabNames = false; }
};

}  // namespace

// A slug loses its owner's prefix plus dash only when it starts with that prefix. An empty owner
// uses "ruvi-" instead. "acme-" of acme shortens to an empty string, and a slug equal to its owner
// is kept whole.
TEST_F(ShortNames, LabName) {
    struct {
        const char* slug;
        const char* owner;
        const char* shortName;
    } cases[] = {
        {"acme-web", "acme", "web"},
        {"acme-web", "", "acme-web"},
        {"web-acme", "acme", "web-acme"},
        {"acme", "acme", "acme"},
        {"acme-", "acme", ""},
        {"ruvi-linux", "", "linux"},
        {"ruvi-linux", "acme", "ruvi-linux"},
        {"ruvi-", "", ""},
        {"ruvi", "", "ruvi"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::labName(c.slug, c.owner), c.shortName) << c.slug << " of " << c.owner;
        // The flag is flipped inside the loop, so every case is checked both ways: with short
        // names off, the slug always comes back unchanged.
        cli::shortLabNames = false;
        EXPECT_EQ(cli::labName(c.slug, c.owner), c.slug);
        cli::shortLabNames = true;
    }
}

TEST_F(ShortNames, ResolveLab) {
    testsupport::PlatformStandIn api;
    auto c = client::New(api.url(), "tok");
    auto ctx = base::Context::background();
    api.on("GET", "/v1/labs",
           Answer::json({{"labs",
                          {{{"slug", "acme-web"}, {"owner", "acme"}},
                           {{"slug", "globex-web"}, {"owner", "globex"}},
                           {{"slug", "acme-db"}, {"owner", "acme"}},
                           {{"slug", "ruvi-db"}, {"owner", ""}},
                           {{"slug", "ruvi-linux"}, {"owner", ""}}}}}));
    struct {
        const char* typed;
        const char* slug;
    } found[] = {{"acme-web", "acme-web"}, {"linux", "ruvi-linux"}, {"nothing", "nothing"}, {"ruvi-db", "ruvi-db"}};
    for (const auto& f : found) {
        auto s = cli::resolveLab(ctx, c, f.typed);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(*s, f.slug);
    }
    // Matches are listed in the server's list order, and both owned ("acme-db") and unowned
    // ("ruvi-db") labs count.
    for (auto [typed, want] :
         {std::pair{"web", "\"web\" is more than one lab: acme-web, globex-web. Use the full slug."},
          std::pair{"db", "\"db\" is more than one lab: acme-db, ruvi-db. Use the full slug."}}) {
        auto s = cli::resolveLab(ctx, c, typed);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), want);
    }
    auto reqs = api.requests();
    // The lookup fetches one page of up to 500 labs.
    EXPECT_EQ(reqs.back().target, "/v1/labs?limit=500");

    // When the list cannot be had, the name goes on as typed.
    api.on("GET", "/v1/labs", Answer::json({{"error", "nope"}}, 500));
    // A server error does not fail resolution; the typed name is used.
    EXPECT_EQ(*cli::resolveLab(ctx, c, "web"), "web");
}

// Each column is as wide as its widest cell plus two spaces: "linux-intro" is 11 characters, so
// LAB is followed by 10 spaces. A revision replaces vN, and an empty owner or a false public
// prints "-".
TEST_F(ShortNames, LabTable) {
    auto a = lab("acme-web", "acme");
    a.Mode = "lesson";
    a.Machines = {{"web", "ubuntu"}, {"db", "debian"}};
    a.Tasks = 3;
    a.Version = 7;
    a.Public = true;
    auto b = lab("ruvi-linux-intro", "");
    b.Mode = "exam";
    b.Revision = "r2026.1";
    EXPECT_EQ(cli::labTable({a, b}),
              "LAB          MODE    MACHINES  TASKS  OWNER  VERSION  PUBLIC\n"
              "web          lesson  2         3      acme   v7       yes\n"
              "linux-intro  exam    0         0      -      r2026.1  -\n");

    // One lab with a share list, even an empty one, adds the column.
    b.SharedWith = base::List<std::string>::emptyList();
    // c has no mode, which leaves a blank cell, and version 0, printed v0. a has no share list and
    // b an empty one; both show "-".
    auto c = lab("acme-db", "acme", {"globex", "initech"});
    EXPECT_EQ(cli::labTable({a, b, c}),
              "LAB          MODE    MACHINES  TASKS  OWNER  VERSION  PUBLIC  SHARED\n"
              "web          lesson  2         3      acme   v7       yes     -\n"
              "linux-intro  exam    0         0      -      r2026.1  -       -\n"
              "db                   0         0      acme   v0       -       globex,initech\n");

    cli::shortLabNames = false;
    // With no labs only the header is printed, and with short names off the first column is titled
    // SLUG.
    EXPECT_EQ(cli::labTable({}), "SLUG  MODE  MACHINES  TASKS  OWNER  VERSION  PUBLIC\n");
}

TEST(LabText, DetailAndState) {
    client::LabDetail d;
    d.Slug = "acme-web";
    d.Mode = "lesson";
    d.Version = 4;
    d.Owner = "acme";
    d.Machines = {{"web", "ubuntu-24.04"}, {"database", "debian-12"}};
    EXPECT_EQ(cli::labDetailText(d),
              "acme-web  lesson  v4  draft  owner acme\n"
              "machines:\n"
              "  web       ubuntu-24.04\n"
              "  database  debian-12\n");

    d.Published = true;
    d.Public = true;
    d.Revision = "r9";
    d.SharedWith = {"globex"};
    d.TasksList = {{"install-nginx", "Install nginx", "web"}, {"db", "Create the database", "database"}};
    // Being published adds "published", public adds "public", and the revision replaces v4. Task
    // ids and titles are padded to their widest.
    EXPECT_EQ(cli::labDetailText(d),
              "acme-web  lesson  r9  published  owner acme  public  shared with: globex\n"
              "machines:\n"
              "  web       ubuntu-24.04\n"
              "  database  debian-12\n"
              "tasks:\n"
              "  install-nginx  Install nginx        (web)\n"
              "  db             Create the database  (database)\n");

    d.Owner = "";
    d.Public = false;
    d.SharedWith = base::List<std::string>::emptyList();
    d.Machines = {};
    d.TasksList = {};
    // An empty share list prints "shared with: -". "machines:" stays even with no machines, while
    // "tasks:" goes.
    EXPECT_EQ(cli::labDetailText(d), "acme-web  lesson  r9  published  owner -  shared with: -\nmachines:\n");

    // The publication time in this machine's zone.
    {
        testsupport::ScopedEnv env;
        // POSIX TZ "XYZ-5:30" is 5h30 east of UTC, so 10:00Z prints as 15:30+05:30. The .25 s is
        // dropped, and tzset makes libc reread TZ.
        env.set("TZ", "XYZ-5:30");
        ::tzset();
        d.PublishedAt = *base::Time::parseRFC3339("2026-03-01T10:00:00.25Z");
        EXPECT_EQ(cli::labStateText(d), "acme-web published 2026-03-01T15:30:00+05:30");
        env.set("TZ", "UTC0");
        ::tzset();
        EXPECT_EQ(cli::labStateText(d), "acme-web published 2026-03-01T10:00:00Z");
    }
    ::tzset();
    d.Published = false;
    EXPECT_EQ(cli::labStateText(d), "acme-web is a draft");
}

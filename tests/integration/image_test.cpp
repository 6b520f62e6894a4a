// image ls, rm and pushes run as a user runs them, against the platform
// stand-in.
#include <gtest/gtest.h>

#include "support/ruvictl_test.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

class Image : public testsupport::PlatformTest {
protected:
    // Every test here starts signed in, and the session lookup answers with an approved owner
    // session in acme. Commands run without --org therefore act on acme.
    void SetUp() override {
        signIn();
        api.on("GET", "/v1/cli/sessions/cli_7f3a9c2e41",
               Answer::json({{"id", "cli_7f3a9c2e41"}, {"state", "approved"}, {"org", "acme"}, {"role", "owner"}}));
    }
};

// Builds one push record in the shape the pushes endpoints return. A non-empty code also sets
// failed_step. An empty code leaves both keys out, so the table prints "-" for CODE and STEP.
// declared_bytes is 1610612736, which is 1.5 × 1073741824 and prints as 1.5 GiB.
Json push(const std::string& id, const std::string& state, const std::string& code = "") {
    Json p = {{"push", id},
              {"org", "acme"},
              {"name", "web"},
              {"tag", "v1"},
              {"manifest_digest", "sha256:0123456789abcdef"},
              {"declared_bytes", 1610612736},
              {"state", state},
              {"pushed_by", "ada"},
              {"created_at", "2026-03-01T10:00:00.5Z"},
              {"expires_at", "2026-03-02T10:00:00Z"}};
    if (!code.empty()) {
        p["code"] = code;
        p["failed_step"] = "upload layer 1 of 2 (sha256:01234567…)";
    }
    return p;
}

}  // namespace

// Sizes print in GiB to one decimal: 2147483648 becomes 2.0 GiB and 107374182 becomes 0.1 GiB.
// Digests longer than 15 characters are cut to 15 and get an ellipsis, so
// "sha256:aaaaaaaaaaaaaaaa" prints as "sha256:aaaaaaaa…", while "sha256:bbbb" stays whole. The db
// entry has no size or base fields, so it shows 0.0 GiB and "-". Its rejected flag becomes the
// STATE text.
TEST_F(Image, LsShowsImagesQuotaAndToday) {
    api.on("GET", "/v1/orgs/acme/images",
           Answer::json(
               {{"images",
                 {{{"name", "web"},
                   {"tag", "v1"},
                   {"digest", "sha256:aaaaaaaaaaaaaaaa"},
                   {"size_bytes", 2147483648},
                   {"own_bytes", 107374182},
                   {"base", "ubuntu:24.04"},
                   {"rebuild_required", true}},
                  {{"name", "db"}, {"tag", "latest"}, {"digest", "sha256:bbbb"}, {"rejected", true}}}},
                {"quota", {{"count", 2}, {"count_limit", 10}, {"own_bytes", 107374182}, {"bytes_limit", 10737418240}}},
                {"today", {{"pushes", 1}, {"pushes_limit", 20}, {"bytes", 0}, {"bytes_limit", 5368709120}}}}));
    auto r = ruvictl({"image", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "NAME  TAG     DIGEST            SIZE     YOURS    BASE          STATE\n"
              "web   v1      sha256:aaaaaaaa…  2.0 GiB  0.1 GiB  ubuntu:24.04  rebuild required\n"
              "db    latest  sha256:bbbb       0.0 GiB  0.0 GiB  -             rejected\n"
              "quota: 2 of 10 images, 0.1 GiB of 10.0 GiB\n"
              "today: 1 of 20 pushes, 0.0 GiB of 5.0 GiB\n");
    // --org names another organisation without asking who is signed in.
    api.on("GET", "/v1/orgs/other/images", Answer::json({{"images", nullptr}}));
    // A null images list passes through unchanged in JSON. The session lookup count stays at the
    // one made by the first run, which shows that --org skipped it.
    r = ruvictl({"image", "ls", "--org", "other", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["images"], nullptr);
    EXPECT_EQ(api.requests("GET", "/v1/cli/sessions/*").size(), 1u);
}

// --platform reads the platform's name list and drops every name that contains a slash, so
// acme/web:v1 is left out. An API key is enough for this listing.
TEST_F(Image, LsPlatformListsTheNamesWithoutASlash) {
    api.on("GET", "/v1/images/names", Answer::json({{"images", {"ubuntu:24.04", "acme/web:v1", "debian:12"}}}));
    auto r = ruvictl({"image", "ls", "--platform"}, {{"RUVI_TOKEN", "rvk_key"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ubuntu:24.04\ndebian:12\n");
    r = ruvictl({"image", "ls", "--platform", "-o", "json"}, {{"RUVI_TOKEN", "rvk_key"}});
    EXPECT_EQ(r.out, "[\n  \"ubuntu:24.04\",\n  \"debian:12\"\n]\n");
    // Without --platform an API key needs --org.
    expectRefusal(ruvictl({"image", "ls"}, {{"RUVI_TOKEN", "rvk_key"}}), "--org is required when RUVI_TOKEN is set");
}

// Each case runs the delete and checks the path of the last recorded request. A bare name:tag goes
// under the session's org. With the session org acme, a leading "acme/" is taken as the org and
// stripped. With --org other, "acme/" stays part of the image name, and its slash is sent escaped
// as %2F.
TEST_F(Image, Rm) {
    api.on("DELETE", "/v1/orgs/*/images/*/*", Answer::noContent());
    struct {
        std::vector<std::string> args;
        std::string out, path;
    } cases[] = {
        {{"image", "rm", "tools:1"}, "deleted acme/tools:1\n", "/v1/orgs/acme/images/tools/1"},
        {{"image", "rm", "acme/tools:1"}, "deleted acme/tools:1\n", "/v1/orgs/acme/images/tools/1"},
        {{"image", "rm", "acme/tools:1", "--org", "other"},
         "deleted other/acme/tools:1\n",
         "/v1/orgs/other/images/acme%2Ftools/1"},
    };
    for (const auto& c : cases) {
        auto r = ruvictl(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(api.requests().back().path, c.path);
    }
    // A name without a colon is refused. The DELETE count is the same before and after, so no
    // request went out.
    auto before = api.requests("DELETE", "/**").size();
    expectRefusal(ruvictl({"image", "rm", "ubuntu-tools"}), "image must be name:tag, got \"ubuntu-tools\"");
    EXPECT_EQ(api.requests("DELETE", "/**").size(), before);
}

// STARTED comes from created_at: "2026-03-01T10:00:00.5Z" prints as "2026-03-01 10:00:00", without
// the fraction or the Z. Each refusal prints under "refused:" as day, code and count.
TEST_F(Image, PushesLedgerAndOnePush) {
    api.on("GET", "/v1/orgs/acme/pushes",
           Answer::json({{"pushes", {push("p_1", "failed", "BadDigest"), push("p_2", "running")}},
                         {"refusals", {{{"day", "2026-03-01"}, {"code", "push_limit"}, {"count", 2}}}}}));
    auto r = ruvictl({"image", "pushes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "PUSH  IMAGE   STATE    CODE       STEP                                    SIZE     BY   STARTED\n"
        "p_1   web:v1  failed   BadDigest  upload layer 1 of 2 (sha256:01234567…)  1.5 GiB  ada  2026-03-01 10:00:00\n"
        "p_2   web:v1  running  -          -                                       1.5 GiB  ada  2026-03-01 10:00:00\n"
        "refused:\n"
        "  2026-03-01 push_limit 2\n");
    // With an empty list and null refusals, only the header prints, each column as wide as its
    // title, and the "refused:" section is left out.
    api.on("GET", "/v1/orgs/acme/pushes", Answer::json({{"pushes", Json::array()}, {"refusals", nullptr}}));
    EXPECT_EQ(ruvictl({"image", "pushes"}).out, "PUSH  IMAGE  STATE  CODE  STEP  SIZE  BY  STARTED\n");

    // A single push adds detail, client and blobs. The uploading blob has one entry in parts_done
    // out of 4 parts, so it shows "1 of 4". The done blob has no parts and shows "-". 214748364
    // bytes prints as 0.2 GiB.
    Json one = push("p_1", "failed", "BadDigest");
    one["detail"] = "part 2";
    one["client"] = "ruvictl/v1.4.0 linux/amd64";
    one["blobs"] = {{{"digest", "sha256:cccccccccccc"},
                     {"state", "uploading"},
                     {"size", 214748364},
                     {"parts", 4},
                     {"parts_done", {{{"number", 1}, {"etag", "e"}}}}},
                    {{"digest", "sha256:dd"}, {"state", "done"}, {"size", 10}}};
    api.on("GET", "/v1/pushes/p_1", Answer::json(one));
    // The push is fetched by id at /v1/pushes/p_1, a path with no org in it.
    r = ruvictl({"image", "pushes", "p_1"}, {{"RUVI_TOKEN", "rvk_key"}});  // no organisation needed
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "push p_1: acme/web:v1 sha256:01234567…, failed\n"
              "code BadDigest, step \"upload layer 1 of 2 (sha256:01234567…)\": part 2\n"
              "started 2026-03-01 10:00:00 UTC by ada with ruvictl/v1.4.0 linux/amd64, 1.5 GiB declared\n"
              "BLOB              SIZE     STATE      PARTS\n"
              "sha256:cccccccc…  0.2 GiB  uploading  1 of 4\n"
              "sha256:dd         0.0 GiB  done       -\n");
    r = ruvictl({"image", "pushes", "p_1", "-o", "json"}, {{"RUVI_TOKEN", "rvk_key"}});
    EXPECT_EQ(Json::parse(r.out)["push"], "p_1");
}

// The build check and the build record, on layouts the test writes:
//
//   <cache>/bases/small/        platform base: layers a, b
//   <cache>/bases/large/        platform base: layers a, b, c
//   <cache>/builds/web/v1/
//     layout/                   the image: layers a, b, c, own
//     build.json                written by check
#include "cli/buildcheck.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "imagestore/fixtures.h"

using namespace testimagestore;
using base::Json;

namespace {

// Every test layer is a gzip-compressed tar built from the given entries.
LayerRecipe tarLayer(const std::vector<TEntry>& entries) { return layer(Comp::Gzip, tarOf(entries)); }

// Builds the cache layout described at the top of the file. The two platform bases share the
// layers a and b; the image holds a, b, c and its own layer, so both bases match it as a prefix.
class BuildCheck : public ::testing::Test {
protected:
    void SetUp() override {
        cache = tmp.path();
        // Regular file bodies are 4 bytes in a, 1000 in b, 200 in c and 11 in own; the directory
        // entry in a and the symlink in own carry no size.
        a = tarLayer({{.name = "etc/os", .body = "ruvi"}, {.type = '5', .name = "usr"}});
        b = tarLayer({{.name = "usr/tool", .body = std::string(1000, 't')}});
        c = tarLayer({{.name = "usr/lib", .body = std::string(200, 'l')}});
        own = tarLayer(
            {{.name = "srv/site/index.html", .body = "<h1>hi</h1>"}, {.type = '2', .name = "www", .link = "srv/site"}});
        small = platformBase(cache + "/bases/small", {a, b});
        large = platformBase(cache + "/bases/large", {a, b, c});
        image(cache + "/builds/web/v1/layout", {a, b, c, own});
        bld.name = "web";
        bld.tag = "v1";
        bld.dir = cache + "/builds/web/v1";
        bld.bases = {small, large};
    }
    // Writes an OCI layout for the base. Its short name is the directory's base name plus ":1",
    // and it is recorded with its manifest digest.
    static registry::BaseRef platformBase(const std::string& dir, const std::vector<LayerRecipe>& layers) {
        std::filesystem::create_directories(dir);
        LayoutWriter w(dir);
        Json d = w.image(layers);
        w.writeIndex({d});
        std::string name = std::string(base::baseName(dir)) + ":1";
        return {"registry.test/mervald/ruvi-labs/" + name, name, dir, d["digest"]};
    }
    // Unlike the bases, the image's descriptor carries a linux/amd64 platform.
    static Json image(const std::string& dir, const std::vector<LayerRecipe>& layers) {
        std::filesystem::create_directories(dir);
        LayoutWriter w(dir);
        Json d = LayoutWriter::withPlatform(w.image(layers), "linux", "amd64");
        w.writeIndex({d});
        return d;
    }

    TempDir tmp;
    std::string cache;
    LayerRecipe a, b, c, own;
    registry::BaseRef small, large;
    cli::build bld;
    // Collects report lines, so tests can check that no note was printed.
    base::CollectedReport notes;
};

}  // namespace

TEST_F(BuildCheck, WritesTheRecordThatLastBuildReads) {
    auto ctx = base::Context::background();
    ASSERT_TRUE(cli::check(ctx, bld, "registry.test", notes)) << "check";
    // 4 + 1000 + 200 + 11 = 1215; the directory and the symlink add nothing.
    EXPECT_EQ(bld.unpacked, 4 + 1000 + 200 + 11);  // regular files only
    // Both bases are prefixes of the image's layers; the one with three layers is chosen over the
    // one with two.
    EXPECT_EQ(bld.base, "large:1");                // the longer of two matching bases
    // own is the stored, compressed size of the image's own layer, not its unpacked size.
    EXPECT_EQ(bld.own, static_cast<std::int64_t>(own.stored.size()));
    EXPECT_TRUE(notes.lines.empty());

    auto back = cli::lastBuild(cache, "web", "v1");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->dir, bld.dir);
    EXPECT_EQ(base::toJSON(*back), base::toJSON(bld));
    auto text = base::readFile(bld.dir + "/build.json");
    ASSERT_TRUE(text);
    Json j = Json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The record's keys are written in this fixed order.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "tag", "manifest", "index_sha", "unpacked", "own", "base", "bases"}));
    EXPECT_EQ(j["manifest"]["mediaType"], "application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(*base::fileMode(bld.dir + "/build.json"), 0600u);

    // Unchanged: not checked again. A changed layout is, and says so.
    ASSERT_TRUE(cli::recheck(ctx, *back, "registry.test", notes));
    EXPECT_TRUE(notes.lines.empty());
    image(bld.layoutDir(), {a, b, own});
    ASSERT_TRUE(cli::recheck(ctx, *back, "registry.test", notes));
    EXPECT_EQ(notes.lines, std::vector<std::string>{"the build changed since ruvictl image build: checking it again"});
    EXPECT_EQ(back->base, "small:1");
}

TEST_F(BuildCheck, LastBuildFindsTheNewestOrSaysWhatIsMissing) {
    // With no name the message is generic. A name with an empty tag is reported as "latest".
    EXPECT_EQ(cli::lastBuild(cache, "", "").error().message(), "no build yet: run ruvictl image build first");
    EXPECT_EQ(cli::lastBuild(cache, "db", "").error().message(),
              "no build of db:latest: run ruvictl image build first");
    auto ctx = base::Context::background();
    ASSERT_TRUE(cli::check(ctx, bld, "registry.test", notes));
    cli::build other = bld;
    other.name = "db";
    other.tag = "2";
    other.dir = cache + "/builds/db/2";
    image(other.layoutDir(), {a, b, own});
    // The pause makes the db record strictly newer than the web record written just before.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto checked = cli::check(ctx, other, "registry.test", notes);
    ASSERT_TRUE(checked) << checked.error().message();
    // Without a name the newest record wins, whatever the tag.
    auto newest = cli::lastBuild(cache, "", "v1");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->name, "db");
    // A truncated build.json gives an error that names the file, not a missing-build message.
    ASSERT_TRUE(base::writeFile(bld.dir + "/build.json", "{", 0600));
    EXPECT_TRUE(
        cli::lastBuild(cache, "web", "v1").error().message().starts_with("reading " + bld.dir + "/build.json: "));
}

TEST_F(BuildCheck, TheImageMustStartFromAPlatformBase) {
    auto ctx = base::Context::background();
    // With no candidate bases, the error tells the user which registry prefix the FROM line needs.
    bld.bases = {};
    EXPECT_EQ(cli::check(ctx, bld, "registry.test", notes).error().message(),
              "the image does not start from a platform image: begin the Dockerfile with FROM "
              "registry.test/mervald/ruvi-labs/<image>");
    // An image identical to its base has no layer of its own: no match.
    image(bld.layoutDir(), {a, b});
    bld.bases = {small};
    EXPECT_FALSE(cli::check(ctx, bld, "registry.test", notes));
    EXPECT_FALSE(base::fileExists(bld.dir + "/build.json"));
    // A base whose layout is gone.
    bld.bases = {{"r", "gone:1", cache + "/bases/gone", "sha256:x"}};
    EXPECT_TRUE(
        cli::check(ctx, bld, "registry.test", notes).error().message().starts_with("reading the base gone:1: "));
}

TEST_F(BuildCheck, AnImageThatDoesNotVerifyIsNotMeasured) {
    // The layer's recorded diffID no longer matches its content, so verification fails with
    // "checking the image: " before any size is measured.
    LayerRecipe bad = own;
    bad.diffID = sha256("something else");
    image(bld.layoutDir(), {a, b, bad});
    auto st = cli::check(base::Context::background(), bld, "registry.test", notes);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("checking the image: ")) << st.error().message();
}

// Up to 2 GiB passes silently; above that, up to 4 GiB, gives a note; 5 and 7 GiB give a warning;
// one byte over 7 GiB is an error. 2 GiB + 1 prints as "2.0 GiB", because sizes show one decimal.
TEST(SizeVerdict, AtTheBoundaries) {
    constexpr std::int64_t G = cli::kGiB;
    struct {
        std::int64_t u;
        std::string note, err;
    } cases[] = {
        {2 * G, "", ""},
        {2 * G + 1,
         "the image unpacks to 2.0 GiB; images under 2 GiB start fastest, keep build tools out of the final stage", ""},
        {3 * G,
         "the image unpacks to 3.0 GiB; images under 2 GiB start fastest, keep build tools out of the final stage", ""},
        {4 * G,
         "the image unpacks to 4.0 GiB; images under 2 GiB start fastest, keep build tools out of the final stage", ""},
        {5 * G, "warning: the image unpacks to 5.0 GiB; a large image slows every first start on a host", ""},
        {7 * G, "warning: the image unpacks to 7.0 GiB; a large image slows every first start on a host", ""},
        {7 * G + 1, "",
         "the image unpacks to 7.0 GiB: with 1 GiB to spare it does not fit the 8 GiB machine disk; move tools out of "
         "the "
         "final stage"},
    };
    for (const auto& c : cases) {
        base::CollectedReport notes;
        auto st = cli::sizeVerdict(c.u, notes);
        // An empty string stands for success in the error column and for no line in the note
        // column.
        EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.u;
        EXPECT_EQ(notes.lines.empty() ? "" : notes.lines[0], c.note) << c.u;
    }
}

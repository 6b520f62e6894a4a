/*
 * Tests imagestore's layout reading against layouts built by the fixtures. The cases cover picking
 * the one linux/amd64 image from a plain or nested index, and the errors for missing, corrupt or
 * ambiguous parts. They also cover strict parsing of index.json and oci-layout, and the forms
 * Hash::parse accepts and rejects. Each test works in its own TempDir. Where it tries several
 * layouts, it rewrites index.json between checks with the same LayoutWriter.
 */
#include "imagestore/oci.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures.h"

using namespace testimagestore;

namespace {

// One file whose name and body are both `name`, so layers built from different names differ in
// bytes and digest.
std::string tarWith(const std::string& name) { return tarOf({{.name = name, .body = name}}); }

void overwrite(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// substr(7) drops "sha256:", so this only fits sha256 digests.
std::string blobPath(const LayoutWriter& w, const base::Json& desc) {
    std::string d = desc["digest"];
    return w.dir() + "/blobs/sha256/" + d.substr(7);
}

TEST(Amd64Image, PicksTheAmd64ImageOfANestedIndex) {
    TempDir tmp;
    LayoutWriter w(tmp.path());
    auto amd = LayoutWriter::withPlatform(w.image({layer(Comp::Gzip, tarWith("a"))}), "linux", "amd64");
    auto arm = LayoutWriter::withPlatform(w.image({layer(Comp::Gzip, tarWith("b"))}, "linux", "arm64"), "linux",
                                          "arm64");
    // An attestation blob with an unknown platform sits in the index, and the amd64 pick must pass
    // over it.
    auto attestation = LayoutWriter::withPlatform(w.blob("{}", "application/vnd.in-toto+json"), "unknown", "unknown");
    w.writeIndex({w.index({amd, arm, attestation})});

    auto found = imagestore::amd64Image(tmp.path());
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->descriptor.digest.str(), amd["digest"].get<std::string>());
    EXPECT_EQ(found->descriptor.platform->architecture, "amd64");
    auto layers = found->image->layers();
    ASSERT_TRUE(layers);
    ASSERT_EQ(layers->size(), 1u);
    // A layer's digest is of the stored gzip bytes, while the config's diff ID is of the plain
    // tar.
    EXPECT_EQ((*layers)[0]->digest()->str(), sha256(gzip(tarWith("a"))));
    auto cfg = found->image->configFile();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->diffIDs.at(0).str(), sha256(tarWith("a")));
    // The descriptor keeps the standard members in their order.
    EXPECT_EQ(base::encodeJSON(found->descriptor.json()),
              fmt::format(R"({{"mediaType":"{}","size":{},"digest":"{}","platform":{{"architecture":"amd64","os":"linux"}}}})",
                          imagestore::kOCIManifest, amd["size"].get<std::int64_t>(), amd["digest"].get<std::string>()));
}

TEST(Amd64Image, NeedsExactlyOneLinuxAmd64Image) {
    TempDir tmp;
    LayoutWriter w(tmp.path());
    auto a = w.image({layer(Comp::Plain, tarWith("a"))});  // no platform: counts
    auto b = LayoutWriter::withPlatform(w.image({layer(Comp::Plain, tarWith("b"))}), "linux", "amd64");
    w.writeIndex({a, b});
    auto found = imagestore::amd64Image(tmp.path());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), tmp.path() + " holds 2 linux/amd64 images, want 1");

    // With only a windows/amd64 entry left, nothing counts as linux/amd64.
    w.writeIndex({LayoutWriter::withPlatform(b, "windows", "amd64")});
    EXPECT_EQ(imagestore::amd64Image(tmp.path()).error().message(), tmp.path() + " holds 0 linux/amd64 images, want 1");

    // A manifest without a platform whose config names another one.
    w.writeIndex({w.image({layer(Comp::Plain, tarWith("c"))}, "linux", "arm64")});
    // The descriptor has no platform here, so the config's os and architecture decide.
    EXPECT_EQ(imagestore::amd64Image(tmp.path()).error().message(), "the image is linux/arm64, labs run linux/amd64");
}

TEST(Amd64Image, ReportsWhatCannotBeRead) {
    TempDir tmp;
    EXPECT_EQ(imagestore::amd64Image(tmp.path() + "/none").error().message(),
              "reading the layout " + tmp.path() + "/none: open " + tmp.path() +
                  "/none/oci-layout: No such file or directory");

    LayoutWriter w(tmp.path());
    auto img = w.image({layer(Comp::Plain, tarWith("a"))});
    const std::string d = img["digest"];

    // The manifest blob differs from what its descriptor names.
    w.writeIndex({img});
    std::string manifest;
    {
        std::ifstream f(blobPath(w, img));
        manifest.assign(std::istreambuf_iterator<char>(f), {});
    }
    // The last byte becomes a space, so the blob no longer matches its digest.
    overwrite(blobPath(w, img), manifest.substr(0, manifest.size() - 1) + " ");
    EXPECT_EQ(imagestore::amd64Image(tmp.path()).error().message(),
              "reading manifest " + d + ": blob " + d + ": digest mismatch");
    // The manifest is restored so the later steps fail only on what they change.
    overwrite(blobPath(w, img), manifest);

    // A nested index that is missing, or is not an index.
    base::Json missing = {{"mediaType", imagestore::kOCIIndex}, {"digest", sha256("gone")}, {"size", 4}};
    // The descriptor names a blob that was never written.
    w.writeIndex({missing});
    auto err = imagestore::amd64Image(tmp.path()).error().message();
    EXPECT_TRUE(err.starts_with("reading index " + sha256("gone") + ": open ")) << err;
    auto notIndex = w.blob(R"({"schemaVersion":2,"manifests":"no"})", imagestore::kOCIIndex);
    w.writeIndex({notIndex});
    EXPECT_EQ(imagestore::amd64Image(tmp.path()).error().message(), "reading an index: \"manifests\" is not a list");

    // The config is missing.
    auto parsed = base::decodeJSON(manifest);
    // Only the config blob is removed; the manifest is intact again at this point.
    std::filesystem::remove(w.dir() + "/blobs/sha256/" + (*parsed)["config"]["digest"].get<std::string>().substr(7));
    w.writeIndex({img});
    err = imagestore::amd64Image(tmp.path()).error().message();
    EXPECT_TRUE(err.starts_with("reading the image config: open ")) << err;
}

TEST(Layout, IsReadStrictly) {
    TempDir tmp;
    LayoutWriter w(tmp.path());
    struct Case {
        std::string index, want;
    } cases[] = {
        {R"({"schemaVersion":1,"manifests":[]})", "index.json: schemaVersion is not 2"},
        {R"({"schemaVersion":2})", "index.json: \"manifests\" is missing"},
        {R"({"schemaVersion":2,"manifests":[{"mediaType":"x","digest":"sha256:abc","size":1}]})",
         "index.json: manifests: invalid digest \"sha256:abc\""},
        {R"({"schemaVersion":2,"manifests":[{"mediaType":"x","size":-1,"digest":"sha256:)" + std::string(64, 'a') +
             R"("}]})",
         "index.json: manifests: descriptor size is not a non-negative integer"},
        {R"({"schemaVersion":2,"manifests":[]} trailing)", "index.json: "},
    };
    // Only the start of each message is compared, since the trailing-text case checks just the
    // "index.json: " prefix.
    for (const auto& c : cases) {
        overwrite(tmp.path() + "/index.json", c.index);
        auto l = imagestore::Layout::open(tmp.path());
        ASSERT_FALSE(l) << c.index;
        EXPECT_TRUE(l.error().message().starts_with(c.want)) << l.error().message();
    }
    // index.json still holds the last bad case, yet the expected error names oci-layout, so the
    // version file is read first.
    overwrite(tmp.path() + "/oci-layout", R"({"imageLayoutVersion":"2.0.0"})");
    EXPECT_EQ(imagestore::Layout::open(tmp.path()).error().message(),
              "oci-layout: imageLayoutVersion is not \"1.0.0\"");
}

TEST(Hash, ParsesStrictly) {
    const std::string hex(64, 'a');
    for (const std::string& ok : std::vector<std::string>{"sha256:" + hex, "sha512:" + std::string(128, '0'), "blake3:Ab_=-", "a.b+c:x"}) {
        auto h = imagestore::Hash::parse(ok);
        ASSERT_TRUE(h) << ok;
        EXPECT_EQ(h->str(), ok);
    }
    // Rejects a missing or empty encoded part, a short or uppercase sha256 hex, an uppercase
    // algorithm, an empty algorithm, and '/', ".." or a leading '.' in the algorithm or encoded
    // part.
    for (const std::string& bad : std::vector<std::string>{"sha256", "sha256:" + hex.substr(1), "sha256:" + std::string(64, 'A'),
                                  "SHA256:" + hex, ":abc", "sha256:", "../x:y", "a:b/c", "a..b:c"})
        EXPECT_FALSE(imagestore::Hash::parse(bad)) << bad;
}

}  // namespace

// pullBase and platformBases against a real registry on loopback, filled
// with skopeo from an OCI layout the test writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "base/report.h"
#include "imagestore/fixtures.h"
#include "imagestore/verify.h"
#include "registry/digestwriter.h"
#include "registry/pull.h"
#include "support/file_host.h"
#include "support/registry.h"
#include "support/tempdir.h"

namespace registry {
namespace {

namespace fs = std::filesystem;
using testimagestore::LayoutWriter;

// The one credential the test registry is started with; a pull with any other token, or none, gets
// 401.
const std::string kToken = "rvk_test-token-4711";
// Media type given to every layer blob the test images hold.
const char* const kGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";

// Seeds mt19937_64, so each run gets the same bytes for a seed. Random content keeps the gzipped
// layer about as large as its input.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937_64 r(seed);
    std::string s(n, '\0');
    // Fills 8 bytes per draw; i + 8 <= n stops before the end, so a tail of n % 8 bytes stays zero
    // (none for the sizes used here).
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = r();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

// The test images, in one OCI layout, by the names skopeo copies them by:
//   single  linux/amd64: a 4 MiB layer of random bytes and a small one
//   multi   an index: single's image, and a linux/arm64 image of its own
//   other   linux/amd64 with one small layer (a tag moves to it)
//   arm     an index of the arm64 image alone
struct Images {
    std::string layout;
    std::vector<std::string> singleLayers;  // digests, bottom first
    // Digest of the arm64 image's only layer, which a linux/amd64 cache must not hold.
    std::string armLayer;
};

// Gzips each tar into a layer blob, recording the compressed digest in the manifest and the
// uncompressed sha256 as the config's diff_id. It then writes the config and manifest blobs and
// returns the manifest's descriptor tagged linux/arch. When layerDigests is given, the layer
// digests are appended to it bottom first.
base::Json addImage(LayoutWriter& w, const std::vector<std::string>& tars, const std::string& arch,
                    std::vector<std::string>* layerDigests = nullptr) {
    base::Json cfg = {
        {"architecture", arch}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", base::Json::array()}}}};
    base::Json layers = base::Json::array();
    for (const auto& tar : tars) {
        auto d = w.blob(testimagestore::gzip(tar), kGzipLayer);
        if (layerDigests) layerDigests->push_back(d["digest"]);
        layers.push_back(d);
        cfg["rootfs"]["diff_ids"].push_back(testimagestore::sha256(tar));
    }
    base::Json m = {{"schemaVersion", 2},
                    {"mediaType", imagestore::kOCIManifest},
                    {"config", w.blob(base::encodeJSON(cfg), "application/vnd.oci.image.config.v1+json")},
                    {"layers", layers}};
    return LayoutWriter::withPlatform(w.blob(base::encodeJSON(m), imagestore::kOCIManifest), "linux", arch);
}

// Sets the annotation an OCI layout uses to name an entry, which is what "oci:dir:name" picks; any
// other annotations on desc are replaced.
base::Json named(base::Json desc, const std::string& name) {
    desc["annotations"] = {{"org.opencontainers.image.ref.name", name}};
    return desc;
}

Images writeImages(const std::string& dir) {
    Images im;
    im.layout = dir;
    LayoutWriter w(dir);
    auto single = addImage(w,
                           {testimagestore::tarOf({{.name = "big.bin", .body = randomBytes(4 << 20, 1)}}),
                            testimagestore::tarOf({{.name = "etc/motd", .body = "welcome\n"}})},
                           "amd64", &im.singleLayers);
    std::vector<std::string> arm;
    auto armImage =
        addImage(w, {testimagestore::tarOf({{.name = "arm.bin", .body = randomBytes(1 << 20, 2)}})}, "arm64", &arm);
    im.armLayer = arm[0];
    // multi reuses single's descriptor, so its amd64 image shares blobs with single.
    auto multi = w.index({single, armImage});
    auto other = addImage(w, {testimagestore::tarOf({{.name = "etc/motd", .body = "moved on\n"}})}, "amd64");
    // Only these four named descriptors go into the layout's top index; the unnamed images are
    // reachable only through them.
    w.writeIndex(
        {named(single, "single"), named(multi, "multi"), named(other, "other"), named(w.index({armImage}), "arm")});
    return im;
}

class Discard : public base::Writer {
public:
    base::Status write(std::span<const char>) override { return {}; }
};

// The cached layout is what a build will use: its one linux/amd64 image
// verifies and flattens.
void expectUsable(const BaseRef& b) {
    auto found = imagestore::amd64Image(b.Dir);
    ASSERT_TRUE(found) << found.error().message();
    Discard out;
    // Limits of 1 GiB (1 << 30) of layer and image bytes and 1000 entries are far above what these
    // images need.
    auto st = imagestore::Flatten(base::Context::background(), *found->image, out,
                                  {.MaxLayerBytes = 1 << 30, .MaxImageBytes = 1 << 30, .MaxEntries = 1000});
    EXPECT_TRUE(st) << st.error().message();
}

// A terminal's view of a pull's progress; onBytes runs at the first
// progress past 0%, when the download is under way.
class WatchedReport : public base::Report {
public:
    explicit WatchedReport(std::function<void()> onBytes = {}) : onBytes_(std::move(onBytes)) {}
    void line(std::string_view text) override { lines.emplace_back(text); }
    void progress(std::string_view text) override {
        texts.emplace_back(text);
        // Runs onBytes on every non-empty progress text without ": 0% of ", not only the first;
        // the empty text a pull ends with is skipped.
        if (onBytes_ && !text.empty() && text.find(": 0% of ") == std::string_view::npos) onBytes_();
    }
    // Claims a terminal, so pulls report progress through progress() and the tests can read texts.
    bool showsProgress() const override { return true; }
    std::vector<std::string> lines, texts;

private:
    std::function<void()> onBytes_;
};

class PullTest : public ::testing::Test {
protected:
    // Each test gets its own registry, image layout and cache path; the cache directory itself is
    // left for the pull to create.
    void SetUp() override {
        reg_ = std::make_unique<testsupport::LocalRegistry>(kToken);
        ASSERT_TRUE(reg_->ok()) << reg_->error();
        images_ = writeImages(tmp_.join("images"));
        cache_ = tmp_.join("cache");
    }

    void push(const std::string& name, const std::string& target, std::vector<std::string> extra = {}) {
        // The skopeo source "oci:<layout>:<name>" selects the entry named by named(); extra
        // carries flags such as --all or --format v2s2.
        std::string err = reg_->push("oci:" + images_.layout + ":" + name, target, extra);
        ASSERT_EQ(err, "");
    }

    std::string ref(const std::string& repoTag) const { return reg_->host() + "/" + repoTag; }

    // cacheDir is always overwritten with this test's cache, whatever o holds. The client
    // authenticates as user "ruvi" with the given token.
    base::Result<BaseRef> pull(const std::string& written, PullOptions o = {}, const std::string& token = kToken,
                               const base::Context& ctx = base::Context::background()) {
        auto r = parseReference(written);
        if (!r) return base::fail(r.error());
        o.cacheDir = cache_;
        Client c(r->registry, BasicAuth{"ruvi", token});
        return pullBase(ctx, c, written, *r, o);
    }

    // The names in the cache's bases directory.
    std::set<std::string> bases() const {
        std::set<std::string> out;
        std::error_code ec;
        // The error_code overload yields an empty listing when the bases directory does not exist,
        // so a pull that failed early gives an empty set.
        for (const auto& e : fs::directory_iterator(cache_ + "/bases", ec)) out.insert(e.path().filename());
        return out;
    }

    static bool hasBlob(const BaseRef& b, const std::string& digest) {
        // substr(7) strips "sha256:" (7 characters), since blobs are stored under their hex
        // digest.
        return fs::exists(b.Dir + "/blobs/sha256/" + digest.substr(7));
    }

    testsupport::TempDir tmp_;
    std::unique_ptr<testsupport::LocalRegistry> reg_;
    Images images_;
    std::string cache_;
};

// Pushes the same images as an OCI manifest, an OCI index, a Docker v2s2 manifest and a Docker
// manifest list.
TEST_F(PullTest, CachesManifestsAndIndexesOfBothMediaTypeFamilies) {
    struct Case {
        const char* source;
        std::vector<std::string> flags;
        const char* repo;
        const char* servedType;
    } cases[] = {
        {"single", {}, "mervald/ruvi-labs/oci:1", imagestore::kOCIManifest},
        {"multi", {"--all"}, "mervald/ruvi-labs/oci-multi:1", imagestore::kOCIIndex},
        {"single", {"--format", "v2s2"}, "mervald/ruvi-labs/docker:1", imagestore::kDockerManifest},
        {"multi", {"--all", "--format", "v2s2"}, "mervald/ruvi-labs/docker-multi:1", imagestore::kDockerManifestList},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo);
        push(c.source, c.repo, c.flags);
        std::string written = ref(c.repo);
        auto b = pull(written);
        ASSERT_TRUE(b) << b.error().message();

        // Asks the registry directly for the tag's manifest to learn the digest the cache entry
        // should be keyed by.
        auto top = Client(reg_->host(), BasicAuth{"ruvi", kToken})
                       .manifest(base::Context::background(), parseReference(written)->repository, "1");
        ASSERT_TRUE(top) << top.error().message();
        EXPECT_EQ(top->mediaType, c.servedType);
        // The expected Name is the last path component with its tag: "mervald/ruvi-labs/oci:1"
        // gives "oci:1".
        std::string name = std::string(c.repo).substr(std::string(c.repo).rfind('/') + 1);
        EXPECT_EQ(*b, (BaseRef{written, name, cache_ + "/bases/" + top->digest.hex, top->digest.str()}));

        auto layout = imagestore::Layout::open(b->Dir);
        ASSERT_TRUE(layout) << layout.error().message();
        ASSERT_EQ(layout->index().manifests.size(), 1u);
        EXPECT_EQ(layout->index().manifests[0].mediaType, c.servedType);
        EXPECT_EQ(layout->index().manifests[0].digest, top->digest);
        expectUsable(*b);
        for (const auto& l : images_.singleLayers) EXPECT_TRUE(hasBlob(*b, l)) << l;
        // Labs run linux/amd64 only: the arm64 image's layer stays behind.
        EXPECT_FALSE(hasBlob(*b, images_.armLayer));

        struct stat st {};
        ASSERT_EQ(::stat(b->Dir.c_str(), &st), 0);
        // The base directory must be 0700 and its blobs 0600.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((b->Dir + "/blobs/sha256/" + images_.singleLayers[0].substr(7)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Nothing half-written is left beside the bases.
    for (const auto& name : bases()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(PullTest, ByDigest) {
    push("single", "mervald/ruvi-labs/base:1");
    auto byTag = pull(ref("mervald/ruvi-labs/base:1"));
    ASSERT_TRUE(byTag) << byTag.error().message();

    // byTag->Digest is "sha256:<hex>"; pulling by it must reach the same cache directory as the
    // tag.
    std::string written = ref("mervald/ruvi-labs/base@" + byTag->Digest);
    auto b = pull(written);
    ASSERT_TRUE(b) << b.error().message();
    // substr(7, 8) takes the first 8 hex digits after "sha256:", which the name shows before an
    // ellipsis.
    EXPECT_EQ(b->Name, "base@sha256:" + byTag->Digest.substr(7, 8) + "\u2026");
    EXPECT_EQ(b->Dir, byTag->Dir);

    std::string unknown = ref("mervald/ruvi-labs/base@sha256:" + std::string(64, '0'));
    auto missing = pull(unknown);
    ASSERT_FALSE(missing);
    // The failure wraps the GET's URL, status and the registry's message under "reading the base
    // <ref>".
    EXPECT_EQ(missing.error().message(), "reading the base " + unknown + ": GET http://" + reg_->host() +
                                             "/v2/mervald/ruvi-labs/base/manifests/sha256:" + std::string(64, '0') +
                                             ": 404 Not Found: manifest unknown");
}

TEST_F(PullTest, AWrongCredentialIsRefused) {
    push("single", "mervald/ruvi-labs/base:1");
    std::string written = ref("mervald/ruvi-labs/base:1");
    // Both a wrong token and an empty one must be refused by the registry.
    for (std::string token : {"rvk_wrong", ""}) {
        SCOPED_TRACE(token);
        auto b = pull(written, {}, token);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message(), "reading the base " + written + ": GET http://" + reg_->host() +
                                           "/v2/mervald/ruvi-labs/base/manifests/1: 401 Unauthorized: "
                                           "authentication required");
        // The RegistryError is found inside the wrapped error, carrying the HTTP status and the
        // registry's error code.
        auto* re = b.error().find<RegistryError>();
        ASSERT_NE(re, nullptr);
        EXPECT_EQ(re->Status, 401);
        EXPECT_EQ(re->Code, "UNAUTHORIZED");
    }
    // The manifest read fails before anything is written under bases.
    EXPECT_TRUE(bases().empty());
}

// A blob whose bytes are not what its digest says never enters the cache.
TEST_F(PullTest, AWrongBlobLeavesNothingInTheCache) {
    push("single", "mervald/ruvi-labs/base:1");
    const std::string& layer = images_.singleLayers[0];
    {
        // Overwrites one byte 1 MiB into the stored 4 MiB layer without truncating, so the blob's
        // size stays right and only its digest is wrong.
        std::fstream f(reg_->blobFile(layer), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f);
        f.seekp(1 << 20);
        f.put('\x5a');
    }
    std::string written = ref("mervald/ruvi-labs/base:1");
    auto b = pull(written);
    ASSERT_FALSE(b);
    // Only the prefix is compared, since the digest of the altered bytes is not computed here.
    std::string want = "caching the base " + written + ": blob " + layer + ": digest mismatch, the bytes are sha256:";
    EXPECT_EQ(b.error().message().substr(0, want.size()), want) << b.error().message();
    EXPECT_TRUE(b.error().is<BlobMismatch>());
    // The streamed name is evaluated only when the check fails, that is when bases is not empty.
    EXPECT_TRUE(bases().empty()) << *bases().begin();
}

TEST_F(PullTest, AnInterruptedPullLeavesNothingTrusted) {
    push("single", "mervald/ruvi-labs/base:1");
    std::string written = ref("mervald/ruvi-labs/base:1");

    // Cancelled as the first bytes arrive.
    base::Context ctx = base::Context::background().withCancel();
    // Cancels the pull's context from inside its own progress callback, once bytes are arriving.
    WatchedReport cancelling([&] { ctx.cancel(); });
    auto b = pull(written, {.report = &cancelling}, kToken, ctx);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().is<base::Cancelled>()) << b.error().message();
    // At least three texts: the 0% start, the progress that cancelled, and the clearing empty
    // text.
    ASSERT_GE(cancelling.texts.size(), 3u);
    EXPECT_TRUE(cancelling.texts[0].starts_with("pulling " + written + ": 0% of ")) << cancelling.texts[0];
    EXPECT_EQ(cancelling.texts.back(), "");  // cleared
    for (const auto& t : cancelling.texts) EXPECT_EQ(t.find(": 100% of "), std::string::npos) << t;
    EXPECT_TRUE(bases().empty()) << *bases().begin();

    // Killed (SIGKILL, in a child process) as the first bytes arrive: it
    // leaves its temporary directory, and no base.
    WatchedReport killing([] { ::kill(::getpid(), SIGKILL); });
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)pull(written, {.report = &killing});
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The parent requires death by SIGKILL; a normal exit would mean the download never got under
    // way.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto top = Client(reg_->host(), BasicAuth{"ruvi", kToken})
                   .manifest(base::Context::background(), "mervald/ruvi-labs/base", "1");
    ASSERT_TRUE(top) << top.error().message();
    std::string dir = cache_ + "/bases/" + top->digest.hex;
    // The killed pull left only its ".tmp" directory, named after the manifest digest.
    EXPECT_EQ(bases(), std::set<std::string>{top->digest.hex + ".tmp"});
    // A base directory without its index (not one this program leaves) is
    // not trusted either.
    std::string layerFile = "/blobs/sha256/" + images_.singleLayers[0].substr(7);
    // Fakes a base directory that holds part of a layer and no index.
    fs::create_directories(dir + "/blobs/sha256");
    std::ofstream(dir + layerFile) << "half a layer";

    // The next pull must replace the fake directory with a full base and remove the leftover
    // ".tmp" directory.
    auto again = pull(written);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Dir, dir);
    EXPECT_EQ(fs::file_size(dir + layerFile), fs::file_size(reg_->blobFile(images_.singleLayers[0])));
    expectUsable(*again);
    EXPECT_EQ(bases(), std::set<std::string>{top->digest.hex});
}

TEST_F(PullTest, AnIndexWithoutALinuxAmd64ImageIsRefused) {
    // The arm image is pushed as an index that holds only linux/arm64.
    push("arm", "mervald/ruvi-labs/arm:1", {"--all"});
    std::string written = ref("mervald/ruvi-labs/arm:1");
    auto b = pull(written);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "caching the base " + written + ": the index holds no linux/amd64 image");
    EXPECT_TRUE(bases().empty()) << *bases().begin();
}

TEST_F(PullTest, AMovedTagMakesANewEntryAndACachedBaseIsNotFetchedAgain) {
    push("single", "mervald/ruvi-labs/base:1");
    std::string written = ref("mervald/ruvi-labs/base:1");
    auto first = pull(written);
    ASSERT_TRUE(first) << first.error().message();

    // Moves tag 1 to the other image, so the next pull resolves to a different digest and a second
    // cache entry.
    push("other", "mervald/ruvi-labs/base:1");
    auto moved = pull(written);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_NE(moved->Digest, first->Digest);
    EXPECT_NE(moved->Dir, first->Dir);
    expectUsable(*first);
    expectUsable(*moved);
    EXPECT_EQ(bases().size(), 2u);

    // The registry is still asked for the tag's digest, but the blobs are
    // not downloaded again: spoiling them in the registry changes nothing.
    auto found = imagestore::amd64Image(moved->Dir);
    ASSERT_TRUE(found);
    auto layers = found->image->layers();
    ASSERT_TRUE(layers);
    // Opening the ofstream truncates the stored layer to "spoilt"; a download of it would now fail
    // its digest check.
    std::ofstream(reg_->blobFile((*layers)[0]->digest()->str()), std::ios::binary) << "spoilt";
    WatchedReport quiet;
    auto cached = pull(written, {.report = &quiet});
    ASSERT_TRUE(cached) << cached.error().message();
    EXPECT_EQ(*cached, *moved);
    // No progress texts means nothing was downloaded; texts[0] is evaluated only when texts is not
    // empty.
    EXPECT_TRUE(quiet.texts.empty()) << quiet.texts[0];
}

// Blobs redirected to a storage host go there without the registry
// credential, several at a time.
TEST_F(PullTest, RedirectedBlobsGoWithoutTheCredentialAndInParallel) {
    push("single", "mervald/ruvi-labs/base:1");
    // Serves the registry's storage directory. holdUntil(2) makes each request wait, up to 5 s,
    // until two are in flight.
    testsupport::FileHost storage(reg_->storage());
    storage.holdUntil(2);
    // A second registry over the same storage answers blob requests with a redirect to the file
    // host.
    testsupport::LocalRegistry redirecting(kToken, {.storage = reg_->storage(), .redirectTo = storage.url()});
    ASSERT_TRUE(redirecting.ok()) << redirecting.error();

    std::string written = redirecting.host() + "/mervald/ruvi-labs/base:1";
    auto b = pull(written);
    ASSERT_TRUE(b) << b.error().message();
    expectUsable(*b);

    auto seen = storage.requests();
    ASSERT_EQ(seen.size(), 3u);  // config and two layers
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_TRUE(r.path.starts_with("/docker/registry/v2/blobs/sha256/")) << r.path;
        EXPECT_FALSE(r.authorization) << r.path;
    }
    // A peak of two or more concurrent requests shows the blobs were fetched in parallel; with
    // hold 2, serial fetches would each wait 5 s.
    EXPECT_GE(storage.maxInFlight(), 2);
}

TEST_F(PullTest, PlatformBasesAreThoseOnTheRegistryHost) {
    push("single", "mervald/ruvi-labs/base:1");
    std::string platform = ref("mervald/ruvi-labs/base:1");
    std::vector<std::string> refs = {
        platform, "debian:12", "docker.io/library/debian", "${BASE}", "127.0.0.1:1/mervald/ruvi-labs/base:1", platform};
    WatchedReport report;
    BaseSettings s{.registryHost = reg_->host(), .token = kToken, .pull = {.cacheDir = cache_, .report = &report}};
    auto got = platformBases(base::Context::background(), refs, s);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    // One download (the second is cached), shown from 0% to 100%, then cleared.
    ASSERT_GE(report.texts.size(), 3u);
    std::string shown = "pulling " + platform + ": ";
    EXPECT_TRUE(report.texts[0].starts_with(shown + "0% of ")) << report.texts[0];
    EXPECT_TRUE(report.texts[report.texts.size() - 2].starts_with(shown + "100% of "));
    EXPECT_EQ(report.texts.back(), "");
    // Progress from 0% to 100% in whole percents is at most 101 texts, plus the clearing empty
    // text gives 102.
    EXPECT_LE(report.texts.size(), 102u);
    EXPECT_TRUE(report.lines.empty());
    // Both occurrences of platform resolve to the same BaseRef.
    EXPECT_EQ((*got)[0], (*got)[1]);
    EXPECT_EQ((*got)[0].Ref, platform);
    EXPECT_EQ((*got)[0].Name, "base:1");
    expectUsable((*got)[0]);

    // A missing repository on the registry host is an error, not something to skip.
    auto refused = platformBases(base::Context::background(), {ref("mervald/ruvi-labs/none:1")}, s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "reading the base " + ref("mervald/ruvi-labs/none:1") + ": GET http://" +
                                             reg_->host() +
                                             "/v2/mervald/ruvi-labs/none/manifests/1: 404 Not Found: "
                                             "manifest unknown");
}

}  // namespace
}  // namespace registry

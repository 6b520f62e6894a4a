// image build run as a user runs it: a real registry on loopback serving
// the platform bases, and a stand-in docker on PATH that checks the buildx
// arguments and writes a real OCI archive of the base and one layer.
//
//   <home>/
//     bin/docker            the stand-in
//     docker.json           what it is told to do; docker.log what it was asked
//     images/               the OCI layout the bases are copied from
//     web/Dockerfile        the build
//     cache/ruvi/bases/     the cached bases, builds/web/latest/ the build
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "imagestore/fixtures.h"
#include "imagestore/verify.h"
#include "registry/client.h"
#include "support/file_host.h"
#include "support/registry.h"
#include "support/ruvictl_test.h"

using Json = base::Json;
namespace fs = std::filesystem;
namespace img = testimagestore;

namespace {

// The same token signs the CLI in and guards the loopback registry, so base reads succeed with it;
// RegistryRefusals switches to another token to get a 401.
const std::string kToken = "rvk_build-token-0815";
// Media type given to every layer blob that addImage writes.
const char* const kGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";

// An image of the given layers (tar archives), gzip-compressed, named in
// the layout's index when a name is given.
Json addImage(img::LayoutWriter& w, const std::vector<std::string>& tars, const std::string& name) {
    // diff_ids hold digests of the uncompressed tars, while the layer descriptors point at the
    // gzipped blobs; for one tar t the layer is sha256(gzip(t)) and the diff_id is sha256(t).
    Json cfg = {
        {"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", Json::array()}}}};
    Json layers = Json::array();
    for (const auto& t : tars) {
        layers.push_back(w.blob(img::gzip(t), kGzipLayer));
        cfg["rootfs"]["diff_ids"].push_back(img::sha256(t));
    }
    Json m = {{"schemaVersion", 2},
              {"mediaType", imagestore::kOCIManifest},
              {"config", w.blob(base::encodeJSON(cfg), "application/vnd.oci.image.config.v1+json")},
              {"layers", layers}};
    // Without a name the descriptor gets no ref annotation, so the arm64 image can be reached only
    // through the multi index.
    Json desc = w.blob(base::encodeJSON(m), imagestore::kOCIManifest);
    if (!name.empty()) desc["annotations"] = {{"org.opencontainers.image.ref.name", name}};
    return desc;
}

class ImageBuild : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        // The CLI session lookup answers org acme, which gives the "acme/web:latest" prefix in the
        // build output.
        signIn("cli_7f3a9c2e41", kToken);
        api.on("GET", "/v1/cli/sessions/*",
               testsupport::Answer::json({{"id", "cli_7f3a9c2e41"}, {"org", "acme"}, {"role", "owner"}}));
        // Every test needs the registry, so a registry that fails to start stops SetUp here.
        reg = std::make_unique<testsupport::LocalRegistry>(kToken);
        ASSERT_TRUE(reg->ok()) << reg->error();
        host = reg->host();

        // The layout gets three named entries: first, second, and multi, an index of first as
        // linux/amd64 plus an arm64 image.
        img::LayoutWriter w(home.join("images"));
        Json first = addImage(w, {img::tarOf({{.name = "etc/os-release", .body = "ID=ruvi\n"}})}, "first");
        Json second = addImage(w, {img::tarOf({{.name = "etc/os-release", .body = "ID=ruvi\nVERSION=2\n"}})}, "second");
        Json arm = addImage(w, {img::tarOf({{.name = "etc/arch", .body = "arm64\n"}})}, "");
        arm["platform"] = {{"architecture", "arm64"}, {"os", "linux"}};
        // withPlatform marks first as linux/amd64 so that the amd64 build can pick it out of the
        // multi index.
        Json multi = w.index({img::LayoutWriter::withPlatform(first, "linux", "amd64"), arm});
        multi["annotations"] = {{"org.opencontainers.image.ref.name", "multi"}};
        w.writeIndex({first, second, multi});
        // The tag base:1 starts as "first"; ARebuildFollowsAMovedTag and AnIndexBaseNamedTwice
        // push other entries to move it.
        pushBase("first");

        fs::create_directories(home.join("bin"));
        fs::create_symlink(DOCKER_STANDIN, home.join("bin/docker"));
        // The second FROM names the stage "base", not the image, so buildx gets only one build
        // context for the platform base.
        write("web/Dockerfile", "FROM --platform=linux/amd64 " + base() + " AS base\nFROM base\nRUN make\n");
    }

    std::map<std::string, std::string> env() const override {
        auto e = PlatformTest::env();
        e["XDG_CACHE_HOME"] = home.join("cache");
        e["RUVI_REGISTRY"] = host;
        e["PATH"] = home.join("bin") + ":/usr/bin:/bin";
        e["DOCKER_STANDIN"] = home.join("docker.json");
        return e;
    }

    std::string base() const { return host + "/mervald/ruvi-labs/base:1"; }
    void pushBase(const std::string& image, const std::vector<std::string>& flags = {}) {
        // push returns an empty string on success and the error text otherwise.
        ASSERT_EQ(reg->push("oci:" + home.join("images") + ":" + image, "mervald/ruvi-labs/base:1", flags), "");
    }
    // The digest the registry serves for the base now.
    std::string servedDigest() const {
        // Reads the tag through the registry client with the same credentials ruvictl uses, so
        // tests compare against what ruvictl will be served. It returns "" after a recorded
        // failure if the read fails.
        auto m = registry::Client(host, registry::BasicAuth{"ruvi", kToken})
                     .manifest(base::Context::background(), "mervald/ruvi-labs/base", "1");
        EXPECT_TRUE(m) << m.error().message();
        return m ? m->digest.str() : "";
    }
    std::string cache() const { return home.join("cache/ruvi"); }
    std::string buildDir() const { return cache() + "/builds/web/latest"; }
    // The error_code overload turns a missing bases directory into an empty set instead of
    // throwing.
    std::set<std::string> bases() const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache() + "/bases", ec)) out.insert(e.path().filename());
        return out;
    }

    // What buildx is asked for a build of web with these bases (in
    // Dockerfile order) as build contexts.
    Json buildArgs(const std::vector<std::string>& digests, const std::string& dockerfile = "web/Dockerfile",
                   const std::string& dir = "web") const {
        Json a = {
            "buildx",
            "build",
            "--builder",
            "ruvi",
            "--platform",
            "linux/amd64",
            "--provenance=false",
            "--sbom=false",
            "--output",
            "type=oci,dest=" + buildDir() + "/image.tar,compression=zstd,oci-mediatypes=true,force-compression=false",
            "-f",
            dockerfile};
        for (const auto& d : digests) {
            a.push_back("--build-context");
            // substr(7) drops the "sha256:" prefix, so "sha256:abc…" is cached in bases/abc…, and
            // the context pins that digest with "@".
            a.push_back(base() + "=oci-layout://" + cache() + "/bases/" + d.substr(7) + "@" + d);
        }
        // The build directory comes last in the argv.
        a.push_back(dir);
        return a;
    }
    // Tells the stand-in what to do; a build on the base adding one layer.
    void directions(Json args, Json more = Json::object()) {
        Json d = {
            {"log", home.join("docker.log")},
            {"build", {{"args", args}, {"from", base()}, {"layer", {{"name", "usr/bin/app"}, {"body", "app v1\n"}}}}}};
        // merge_patch merges nested objects, so {"build":{"exit":3}} keeps the expected args and
        // only adds an exit status.
        d.merge_patch(more);
        write("docker.json", d.dump());
        // The old log is removed so calls() shows only the next run's invocations.
        fs::remove(home.join("docker.log"));
    }
    // The calls docker saw, each its arguments joined by blanks.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream f(home.join("docker.log"));
        for (std::string line; std::getline(f, line);) {
            std::string joined;
            for (const auto& a : Json::parse(line)) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
            // Cut at " --builder", "buildx build --builder ruvi …" compares as "buildx build";
            // lines without that flag stay whole because find returns npos.
            out.push_back(joined.substr(0, joined.find(" --builder")));
        }
        return out;
    }
    Json record() const {
        // A missing or unreadable build.json records a failure and yields a null Json.
        auto t = base::readFile(buildDir() + "/build.json");
        EXPECT_TRUE(t) << t.error().message();
        return t ? Json::parse(*t) : Json();
    }

    std::unique_ptr<testsupport::LocalRegistry> reg;
    std::string host;
};

TEST_F(ImageBuild, BuildsOnThePlatformBaseChecksAndRecords) {
    std::string digest = servedDigest();
    directions(buildArgs({digest}));
    auto r = ruvictl({"image", "build", "--name", "web", "web"});
    ASSERT_EQ(r.status, 0) << r.err;

    Json rec = record();
    // Sizes under a tenth of a GiB print as 0.0, which is why both sizes read 0.0 here.
    EXPECT_EQ(r.out, "acme/web:latest " + imagestore::shortHex(rec["manifest"]["digest"].get<std::string>()) +
                         " unpacked 0.0 GiB (yours 0.0 GiB) on base:1\n");
    // docker's own output, of both its streams, reaches standard error only.
    EXPECT_NE(r.err.find("#1 [internal] load build definition"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("#2 [1/2] FROM " + base()), std::string::npos) << r.err;
    // The build runs only after buildx is found and the ruvi builder inspected.
    EXPECT_EQ(calls(), (std::vector<std::string>{"buildx version", "buildx inspect ruvi", "buildx build"}));

    EXPECT_EQ(rec["name"], "web");
    EXPECT_EQ(rec["tag"], "latest");
    EXPECT_EQ(rec["base"], "base:1");
    // unpacked is the sum of the file bodies: 8 bytes of os-release plus 7 of the app, 15.
    EXPECT_EQ(rec["unpacked"], std::string("ID=ruvi\n").size() + std::string("app v1\n").size());
    EXPECT_GT(rec["own"].get<std::int64_t>(), 0);
    EXPECT_EQ(rec["bases"], Json::array({{{"ref", base()},
                                          {"name", "base:1"},
                                          {"dir", cache() + "/bases/" + digest.substr(7)},
                                          {"digest", digest}}}));
    auto index = base::readFile(buildDir() + "/layout/index.json");
    ASSERT_TRUE(index);
    // index_sha ties the record to the layout's index.json bytes, so a changed layout can be
    // detected later.
    EXPECT_EQ(rec["index_sha"], imagestore::sha256Hex(*index));
    // The archive is removed once it has been unpacked into the layout.
    EXPECT_FALSE(base::nameExists(buildDir() + "/image.tar"));
    EXPECT_EQ(*base::fileMode(buildDir()), 0700u);
    EXPECT_EQ(*base::fileMode(buildDir() + "/layout/blobs"), 0700u);
    EXPECT_EQ(*base::fileMode(buildDir() + "/layout/index.json"), 0600u);
    EXPECT_EQ(*base::fileMode(buildDir() + "/build.json"), 0600u);

    EXPECT_EQ(bases(), std::set<std::string>{digest.substr(7)});

    // With -o json the record; a missing builder is created.
    directions(buildArgs({digest}), {{"inspect", 1}});
    r = ruvictl({"-o", "json", "image", "build", "--name", "web", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["manifest"], rec["manifest"]);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"buildx version", "buildx inspect ruvi",
                                        "buildx create --name ruvi --driver docker-container", "buildx build"}));

    // From inside the directory, with the Dockerfile named.
    fs::rename(home.join("web/Dockerfile"), home.join("web/build.docker"));
    // Run from inside web, the -f name stays relative and the context is ".".
    directions(buildArgs({digest}, "build.docker", "."));
    r = ruvictlIn("web", {"image", "build", "--name", "web", "-f", "build.docker"});
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST_F(ImageBuild, DockerRefusals) {
    std::string digest = servedDigest();
    // No docker at all, and docker without buildx: exit status 2.
    const std::string noBuildx = "docker buildx is required: install Docker Desktop or the buildx plugin\n";
    directions(buildArgs({digest}));
    // PATH without home/bin leaves no docker at all, yet the message and exit status 2 are the
    // same as for a docker without buildx.
    auto r = ruvictl({"image", "build", "--name", "web", "web"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, noBuildx);
    directions(buildArgs({digest}), {{"version", 1}});
    r = ruvictl({"image", "build", "--name", "web", "web"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, noBuildx);
    EXPECT_EQ(r.out, "");
    // A failed version check stops ruvictl before inspect.
    EXPECT_EQ(calls(), std::vector<std::string>{"buildx version"});

    // The create output is padded with blanks and newlines; the refusal shows it trimmed to "no
    // driver here".
    directions(buildArgs({digest}), {{"inspect", 1}, {"create", {{"exit", 1}, {"output", "\n  no driver here \n"}}}});
    expectRefusal(ruvictl({"image", "build", "--name", "web", "web"}),
                  "creating the ruvi buildx builder: exit status 1: no driver here");

    // A failed build leaves the last build as it was; docker's complaint
    // is on standard error.
    directions(buildArgs({digest}));
    // A successful build first, so there is a record the failing build must leave in place.
    ASSERT_EQ(ruvictl({"image", "build", "--name", "web", "web"}).status, 0);
    auto before = base::readFile(buildDir() + "/build.json");
    ASSERT_TRUE(before);
    directions(buildArgs({digest}), {{"build", {{"exit", 3}}}});
    r = ruvictl({"image", "build", "--name", "web", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("\ndocker buildx build: exit status 3\n")) << r.err;
    // build.json is unchanged byte for byte and still matches the layout's index.
    EXPECT_EQ(base::readFile(buildDir() + "/build.json").value_or(""), *before);
    EXPECT_EQ(record()["index_sha"], imagestore::sha256Hex(*base::readFile(buildDir() + "/layout/index.json")));
    EXPECT_FALSE(base::nameExists(buildDir() + "/image.tar"));

    // A Dockerfile line over 64 KiB could hide a FROM below it: refused
    // before docker runs.
    write("web/Dockerfile", "FROM " + base() + "\nRUN echo " + std::string(65536, 'x') + "\nFROM " + base() + "\n");
    directions(buildArgs({digest}));
    expectRefusal(ruvictl({"image", "build", "--name", "web", "web"}),
                  "reading web/Dockerfile: line 2 is longer than 65536 bytes");
    // version and inspect still run, but the Dockerfile is refused before "buildx build".
    EXPECT_EQ(calls(), (std::vector<std::string>{"buildx version", "buildx inspect ruvi"}));
}

TEST_F(ImageBuild, APublicBaseBuildsButFailsTheCheck) {
    write("web/Dockerfile", "FROM debian:12\nRUN make\n");
    directions(buildArgs({}), {{"build", {{"from", ""}}}});
    auto r = ruvictl({"image", "build", "--name", "web", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("\nthe image does not start from a platform image: begin the Dockerfile with FROM " +
                                host + "/mervald/ruvi-labs/<image>\n"))
        << r.err;
    EXPECT_EQ(r.out, "");
    // The layout is unpacked, but without a platform base no record is written and no base is
    // cached.
    EXPECT_TRUE(base::fileExists(buildDir() + "/layout/index.json"));
    EXPECT_FALSE(base::nameExists(buildDir() + "/build.json"));
    EXPECT_TRUE(bases().empty());
}

TEST_F(ImageBuild, RegistryRefusals) {
    std::string digest = servedDigest();
    directions(buildArgs({digest}));
    // A credential the registry does not take.
    signIn("cli_7f3a9c2e41", "rvk_wrong");
    expectRefusal(ruvictl({"image", "build", "--name", "web", "web"}),
                  "reading the base " + base() + ": GET http://" + host +
                      "/v2/mervald/ruvi-labs/base/manifests/1: 401 Unauthorized: authentication required");

    // A layer whose bytes are not what its digest says never enters the cache.
    signIn("cli_7f3a9c2e41", kToken);
    // The first layer's digest locates its blob file in the registry's storage so one byte can be
    // changed in place.
    auto layers = registry::Client(host, registry::BasicAuth{"ruvi", kToken})
                      .manifest(base::Context::background(), "mervald/ruvi-labs/base", "1");
    ASSERT_TRUE(layers);
    auto manifest = imagestore::Manifest::parse(layers->bytes);
    ASSERT_TRUE(manifest);
    std::string layer = manifest->layers[0].digest.str();
    {
        std::fstream f(reg->blobFile(layer), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f);
        // Overwriting a byte inside the gzip data makes the blob's bytes disagree with its digest.
        f.seekp(20);
        f.put('\x5a');
    }
    auto r = ruvictl({"image", "build", "--name", "web", "web"});
    EXPECT_EQ(r.status, 1);
    std::string want = "caching the base " + base() + ": blob " + layer + ": ";
    EXPECT_TRUE(r.err.starts_with(want)) << r.err;
    EXPECT_TRUE(bases().empty()) << *bases().begin();
    // Neither run reached docker's build.
    EXPECT_EQ(calls(), (std::vector<std::string>{"buildx version", "buildx inspect ruvi", "buildx version",
                                                 "buildx inspect ruvi"}));
}

// Killed while the base's blobs come in (from the storage host the
// registry redirects to), the next build fetches the base afresh.
TEST_F(ImageBuild, AKilledPullIsResumedByTheNextBuild) {
    // The storage host serves the registry's own storage, and a second registry redirects blob
    // fetches to it.
    testsupport::FileHost storage(reg->storage());
    testsupport::LocalRegistry redirecting(kToken, {.storage = reg->storage(), .redirectTo = storage.url()});
    ASSERT_TRUE(redirecting.ok()) << redirecting.error();
    // Changing host makes env(), base() and servedDigest() use the redirecting registry.
    host = redirecting.host();
    // The Dockerfile is rewritten because base() now carries the new host.
    write("web/Dockerfile", "FROM " + base() + "\nRUN make\n");
    std::string digest = servedDigest();
    directions(buildArgs({digest}));

    // Atomic because the storage host's hook reads it from another thread.
    std::atomic<pid_t> pid{0};
    storage.holdUntil(1000);
    // Once the pid is set, the first blob request to the storage host kills ruvictl mid-pull.
    storage.onRequest([&](const testsupport::FileHost::Seen&) {
        if (pid > 0) ::kill(pid, SIGKILL);
    });
    // Started directly rather than through ruvictl() so the test has the pid to kill.
    base::ProcessRequest req;
    req.argv = {RUVICTL_BINARY, "image", "build", "--name", "web", "web"};
    std::vector<std::string> e;
    for (const auto& [k, v] : env()) e.push_back(k + "=" + v);
    req.env = e;
    req.dir = home.path();
    req.in = req.out = req.err = base::Stdio::Null;
    auto proc = base::startProcess(req);
    ASSERT_TRUE(proc) << proc.error().message();
    pid = proc->pid();
    auto st = proc->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    // The hook and the hold are cleared before the next build runs.
    storage.onRequest({});
    storage.holdUntil(0);
    // The killed pull leaves only "<hex>.tmp"; a base appears under its final name only once it is
    // complete.
    EXPECT_EQ(bases(), std::set<std::string>{digest.substr(7) + ".tmp"});
    EXPECT_EQ(calls(), (std::vector<std::string>{"buildx version", "buildx inspect ruvi"}));

    // The next build fetches again and leaves exactly one entry, the finished base.
    auto r = ruvictl({"image", "build", "--name", "web", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bases(), std::set<std::string>{digest.substr(7)});
    EXPECT_EQ(record()["base"], "base:1");
}

TEST_F(ImageBuild, ARebuildFollowsAMovedTag) {
    std::string first = servedDigest();
    directions(buildArgs({first}));
    auto r = ruvictl({"image", "build", "--name", "web", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json before = record();

    // Pushing "second" moves base:1 to another digest.
    pushBase("second");
    std::string moved = servedDigest();
    ASSERT_NE(moved, first);
    directions(buildArgs({moved}));
    r = ruvictl({"image", "build", "--name", "web", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json after = record();
    // The old base stays cached next to the new one.
    EXPECT_EQ(bases(), (std::set<std::string>{first.substr(7), moved.substr(7)}));
    EXPECT_EQ(after["bases"][0]["digest"], moved);
    EXPECT_EQ(after["base"], "base:1");
    EXPECT_NE(after["manifest"]["digest"], before["manifest"]["digest"]);
    // 18 bytes of the second os-release plus 7 of the app, 25.
    EXPECT_EQ(after["unpacked"], std::string("ID=ruvi\nVERSION=2\n").size() + std::string("app v1\n").size());

    // image push reads the rebuilt record and finds it unchanged.
    auto index = base::readFile(buildDir() + "/layout/index.json");
    ASSERT_TRUE(index);
    EXPECT_EQ(after["index_sha"], imagestore::sha256Hex(*index));
}

// A base served as a multi-platform index, named by two stages: fetched
// for each (from the cache the second time), two equal build contexts.
TEST_F(ImageBuild, AnIndexBaseNamedTwice) {
    // --all pushes the index together with both platform images.
    pushBase("multi", {"--all"});
    std::string digest = servedDigest();
    auto top = registry::Client(host, registry::BasicAuth{"ruvi", kToken})
                   .manifest(base::Context::background(), "mervald/ruvi-labs/base", "1");
    ASSERT_TRUE(top);
    // The tag serves the index itself, and its digest is what each build context pins.
    ASSERT_EQ(top->mediaType, imagestore::kOCIIndex);
    write("web/Dockerfile", "FROM " + base() + " AS tools\nRUN make\nFROM " + base() + "\nCOPY --from=tools / /\n");
    // Two FROM lines name the base, so buildx gets two identical build contexts.
    directions(buildArgs({digest, digest}));
    auto r = ruvictl({"image", "build", "--name", "web", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json rec = record();
    EXPECT_EQ(rec["base"], "base:1");
    ASSERT_EQ(rec["bases"].size(), 2u);
    EXPECT_EQ(rec["bases"][0], rec["bases"][1]);
    EXPECT_EQ(rec["bases"][0]["digest"], digest);
    // Both stages share one cache directory, named by the index digest.
    EXPECT_EQ(bases(), std::set<std::string>{digest.substr(7)});
}

// docker's archive is outside input: an entry that climbs out of the
// layout is refused, links are not made.
TEST_F(ImageBuild, TheArchiveStaysInsideTheLayout) {
    std::string digest = servedDigest();
    struct Case {
        Json extra;
        std::string error;  // empty: the build passes
    } cases[] = {
        {{{{"name", "../../escaped"}, {"body", "x"}}}, "entry \"../../escaped\" leaves the layout"},
        {{{{"name", "/tmp/escaped"}, {"body", "x"}}}, "entry \"/tmp/escaped\" leaves the layout"},
        {{{{"name", "blobs/link"}, {"type", "2"}, {"link", "/etc/passwd"}},
          {{"name", "blobs/../oci-layout2"}, {"body", "kept"}}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        directions(buildArgs({digest}), {{"build", {{"extra", c.extra}}}});
        auto r = ruvictl({"image", "build", "--name", "web", "web"});
        if (!c.error.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.ends_with("\n" + buildDir() + "/image.tar: " + c.error + "\n")) << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(base::nameExists(buildDir() + "/layout/blobs/link"));
        EXPECT_EQ(*base::readFile(buildDir() + "/layout/oci-layout2"), "kept");
    }
    // Neither escaping entry was written anywhere, including under the cache.
    EXPECT_FALSE(base::nameExists(home.join("cache/ruvi/builds/escaped")));
    EXPECT_FALSE(base::nameExists("/tmp/escaped"));
}

}  // namespace

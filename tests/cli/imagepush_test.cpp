// The uploader against the platform and object-store stand-ins, on an OCI
// layout written by the test:
//
//   <tmp>/layout/         oci-layout, index.json, blobs/sha256/...
//     small  (300 B)      one PUT
//     big    (2500 B)     parts of 1000 B (the platform's part size here)
//     shared (50 B)       already on the platform ("exists")
//   <tmp>/state/          the push state directory
#include "cli/imagepush.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/files.h"
#include "imagestore/digest.h"
#include "support/object_store_standin.h"
#include "support/platform_standin.h"
#include "support/tempdir.h"

using testsupport::Answer;
using Json = base::Json;
using namespace std::chrono_literals;

namespace {

// Deterministic filler whose content differs by seed, so the three layers get distinct digests;
// every byte is below 251, e.g. i=0, seed=1 gives 7919 % 251 = 138.
std::string bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7919) % 251);
    return s;
}

// Declared here so fixture code above its definition can call it.
std::string md5B64(std::string_view s);

class ImagePush : public ::testing::Test {
protected:
    // Builds a layout holding three layers, a config and a manifest, turns its one index entry
    // into a job through layoutJob, then registers default answers for completing a blob and
    // finishing a push.
    void SetUp() override {
        layout = tmp.join("layout");
        std::filesystem::create_directories(layout + "/blobs/sha256");
        write(layout + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
        small = blob(bytes(300, 1));
        big = blob(bytes(2500, 2));
        shared = blob(bytes(50, 3));
        config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
        std::string configDigest = blob(config);
        Json layers = Json::array();
        // The sizes here must equal the lengths passed to bytes() above, since the manifest
        // descriptors carry them.
        for (const auto& [d, n] : {std::pair{small, 300}, {big, 2500}, {shared, 50}})
            layers.push_back(
                {{"mediaType", "application/vnd.oci.image.layer.v1.tar+zstd"}, {"size", n}, {"digest", d}});
        manifest = Json{
            {"schemaVersion", 2},
            {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
            {"config",
             {{"mediaType", "application/vnd.oci.image.config.v1+json"},
              {"size", config.size()},
              {"digest", configDigest}}},
            {"layers",
             layers}}.dump();
        // The manifest is itself stored as a blob, so the job can read it back by digest.
        manifestDigest = blob(manifest);
        Json desc = {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"size", manifest.size()},
                     {"digest", manifestDigest}};
        write(layout + "/index.json", Json{{"schemaVersion", 2}, {"manifests", Json::array({desc})}}.dump());
        // The same descriptor written into index.json is handed to layoutJob, so the job describes
        // exactly that manifest.
        auto d = imagestore::Descriptor::fromJSON(desc);
        ASSERT_TRUE(d);
        auto j = cli::layoutJob(layout, *d);
        ASSERT_TRUE(j) << j.error().message();
        job = std::move(*j);
        // The org, name and tag are the ones the routes and saveState below expect:
        // /v1/orgs/acme/pushes and web:v1.
        job.org = "acme";
        job.name = "web";
        job.tag = "v1";

        opt.dir = tmp.join("state");
        std::filesystem::create_directories(opt.dir);
        // Keeps the retry waits short so the tests that fail an attempt three times still run
        // quickly.
        opt.backoff = 5ms;
        signing();
        // Completion and finish succeed by default; each test only registers the push start or
        // resume it needs.
        api.on("POST", "/v1/pushes/*/blobs/*/complete", Answer::noContent());
        api.on("POST", "/v1/pushes/*/finish",
               Answer::json({{"name", "web"}, {"tag", "v1"}, {"digest", manifestDigest}}));
    }

    // The platform signs a whole blob or the one part asked for, echoing the
    // part's MD5 among the headers the PUT must carry.
    void signing(std::function<std::string(std::int64_t part)> urlOf = {}) {
        // A request without parts gets one URL for the whole blob as number 0 with no headers;
        // otherwise only the first part asked for is signed, so the uploader must ask once per
        // part.
        api.on("POST", "/v1/pushes/*/urls", [this, urlOf](const testsupport::RecordedRequest& r) {
            Json req = r.json();
            std::string d = req["digest"];
            if (req["parts"].is_null())
                return Answer::json(
                    {{"urls", {{{"number", 0}, {"url", store.signedURL(d + "/whole")}, {"headers", Json::object()}}}}});
            std::int64_t k = req["parts"][0]["number"];
            // urlOf lets a test send one chosen part elsewhere, as
            // APartThatFailsForGoodStopsTheBlob does with part 2.
            std::string url = urlOf ? urlOf(k) : store.signedURL(d + "/part-" + std::to_string(k));
            return Answer::json(
                {{"urls", {{{"number", k}, {"url", url}, {"headers", {{"content-md5", req["parts"][0]["md5"]}}}}}}});
        });
    }

    // The expiry lies far in the future, so no push in these tests counts as expired.
    Json pushAnswer(const std::string& id, Json blobs) {
        return {{"push", id}, {"expires_at", "2099-01-01T00:00:00Z"}, {"blobs", std::move(blobs)}};
    }
    // The answer to a fresh start: small is one PUT, big is 3 parts of 1000 bytes covering its
    // 2500 (1000, 1000, 500), and shared is already present and must not be sent.
    Json fresh() {
        return Json::array({{{"digest", small}, {"state", "pending"}, {"size", 300}},
                            {{"digest", big}, {"state", "pending"}, {"size", 2500}, {"parts", 3}, {"part_size", 1000}},
                            {{"digest", shared}, {"state", "exists"}, {"size", 50}}});
    }

    // A new uploader for each call, so one run passes to the next only through the files in
    // opt.dir.
    base::Result<client::OrgImage> push() {
        cli::uploader u(client::New(api.url(), "tok"), opt, out);
        return u.run(base::Context::background(), job);
    }

    // Stores content under its own sha256, as an OCI layout requires, and returns the digest with
    // its algorithm prefix.
    std::string blob(const std::string& content) {
        std::string hex = imagestore::sha256Hex(content);
        write(layout + "/blobs/sha256/" + hex, content);
        return "sha256:" + hex;
    }
    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string stateFile(const std::string& id) const { return opt.dir + "/" + id + ".json"; }
    // Writes a state file as an interrupted run leaves it; the uploader matches it on org, name,
    // tag and manifest digest.
    void saveState(const std::string& id, const std::string& digest) {
        write(stateFile(id), Json{{"push", id},
                                  {"org", "acme"},
                                  {"name", "web"},
                                  {"tag", "v1"},
                                  {"manifest_digest", digest},
                                  {"expires_at", "2099-01-01T00:00:00Z"}}
                                 .dump(2));
    }
    // Each log line is one JSON object; a missing log gives an empty vector.
    std::vector<Json> logLines(const std::string& name) const {
        std::vector<Json> out;
        std::ifstream in(opt.dir + "/" + name);
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    // The store keeps the objects signed for a key under /bucket/ followed by that key.
    std::string partPath(const std::string& digest, int k) const {
        return "/bucket/" + digest + "/part-" + std::to_string(k);
    }

    testsupport::TempDir tmp;
    testsupport::PlatformStandIn api;
    testsupport::ObjectStoreStandIn store;
    std::string layout, small, big, shared, config, manifest, manifestDigest;
    cli::pushJob job;
    cli::uploaderOptions opt;
    base::CollectedReport out;
};

// Computes the MD5 and base64-encodes it, the form Content-MD5 headers use.
std::string md5B64(std::string_view s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return base::base64Encode(std::string_view(reinterpret_cast<char*>(d), n));
}

}  // namespace

TEST(PushTexts, ShortHexAndGiB) {
    // Eight hex characters are kept after the colon, then an ellipsis; a digest already that
    // short, or one with no colon, is returned unchanged.
    EXPECT_EQ(imagestore::shortHex("sha256:0123456789abcdef"), "sha256:01234567…");
    EXPECT_EQ(imagestore::shortHex("sha256:01234567"), "sha256:01234567");
    EXPECT_EQ(imagestore::shortHex("nocolon"), "nocolon");
    // 1610612736 is 1.5 × 1073741824, so one decimal place is printed; zero still prints 0.0.
    EXPECT_EQ(cli::gibString(1610612736), "1.5 GiB");
    EXPECT_EQ(cli::gibString(0), "0.0 GiB");
}

TEST_F(ImagePush, AFreshPushSendsEachLayerAndFinishes) {
    api.on("POST", "/v1/orgs/acme/pushes", Answer::json(pushAnswer("p_1", fresh()), 201));
    auto img = push();
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->Digest, manifestDigest);

    auto start = api.requests("POST", "/v1/orgs/acme/pushes");
    ASSERT_EQ(start.size(), 1u);
    Json body = start[0].json();
    EXPECT_EQ(body["name"], "web");
    EXPECT_EQ(body["manifest_digest"], job.digest());
    // All three blobs are declared at the start, shared included, so the platform decides what is
    // already present.
    EXPECT_EQ(body["blobs"].size(), 3u);
    EXPECT_TRUE(std::regex_match(body["client"].get<std::string>(), std::regex("ruvictl/\\S+ linux/\\S+")));

    // The small layer in one PUT, the big one in three parts with their MD5s.
    std::string bigBytes = bytes(2500, 2);
    // The whole-blob key matches the URL that signing() hands out when no parts are asked for.
    auto whole = store.object("/bucket/" + small + "/whole");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, bytes(300, 1));
    Json parts = Json::array();
    for (int k = 1; k <= 3; k++) {
        auto p = store.object(partPath(big, k));
        ASSERT_TRUE(p) << k;
        // Part k covers bytes (k-1)*1000 onwards, so part 3 is the last 500 bytes of 2500.
        std::string want = bigBytes.substr(static_cast<std::size_t>((k - 1) * 1000), 1000);
        EXPECT_EQ(p->body, want) << k;
        EXPECT_EQ(p->header("Content-MD5"), md5B64(want)) << k;
        // The etags the store returned are what the complete call must list, in part order.
        parts.push_back({{"number", k}, {"etag", testsupport::ObjectStoreStandIn::etagOf(want)}});
    }
    // One PUT for small plus three parts for big; shared is never sent.
    EXPECT_EQ(store.puts().size(), 4u);
    auto completes = api.requests("POST", "/v1/pushes/p_1/blobs/*/complete");
    ASSERT_EQ(completes.size(), 2u);
    // The whole-blob completion has an empty body; only the multipart one lists its parts.
    EXPECT_EQ(completes[0].body, "");
    EXPECT_EQ(completes[1].json(), Json({{"parts", parts}}));
    auto finish = api.requests("POST", "/v1/pushes/p_1/finish");
    ASSERT_EQ(finish.size(), 1u);
    // The manifest and config bytes travel base64-encoded in the finish call.
    EXPECT_EQ(finish[0].json()["manifest"], base::base64Encode(manifest));
    EXPECT_EQ(finish[0].json()["config"], base::base64Encode(config));

    // The sizes here are a few KiB, so every GiB figure rounds to 0.0; only pending layers get an
    // uploaded line.
    EXPECT_EQ(out.lines,
              (std::vector<std::string>{"push p_1: 2 of 3 layers to upload (0.0 GiB), the rest already on the platform",
                                        "  layer 1 of 3 " + imagestore::shortHex(small) + " 0.0 GiB uploaded",
                                        "  layer 2 of 3 " + imagestore::shortHex(big) + " 0.0 GiB uploaded"}));
    // A finished push leaves no state file, so the next run starts a new push.
    EXPECT_FALSE(base::fileExists(stateFile("p_1")));
    auto log = logLines("p_1.log");
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0]["step"], "start");
    // The second entry records the platform's answer to the start: HTTP status and the push id as
    // msg.
    EXPECT_EQ(log[1], Json({{"time", log[1]["time"]}, {"step", "start"}, {"status", 201}, {"msg", "p_1"}}));
    EXPECT_EQ(log.back()["step"], "finish");
    EXPECT_EQ(log.back()["status"], 201);
    int puts = 0;
    for (const auto& l : log)
        if (l.value("method", "") == "PUT") {
            puts++;
            // Logged URLs carry no query string, so signed parameters never reach the log.
            EXPECT_EQ(l["url"].get<std::string>().find('?'), std::string::npos) << l;
            EXPECT_EQ(l["status"], 200);
        }
    EXPECT_EQ(puts, 4);
}

TEST_F(ImagePush, AResumedPushSendsOnlyWhatIsMissing) {
    // This saved push matches the job's manifest, so the run resumes it instead of starting anew.
    saveState("p_7", job.digest());
    saveState("p_2", "sha256:another-build");  // same name and tag, other manifest: left alone
    // Small was uploaded but not completed, big has parts 1 and 3 done out of 4 of 700 bytes, and
    // shared is done.
    api.on("POST", "/v1/pushes/p_7/resume",
           Answer::json(pushAnswer(
               "p_7", Json::array(
                          {{{"digest", small}, {"state", "uploaded"}, {"size", 300}},
                           {{"digest", big},
                            {"state", "pending"},
                            {"size", 2500},
                            {"parts", 4},
                            {"part_size", 700},
                            {"parts_done", {{{"number", 1}, {"etag", "\"e1\""}}, {{"number", 3}, {"etag", "\"e3\""}}}}},
                           {{"digest", shared}, {"state", "done"}}}))));
    auto img = push();
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_TRUE(api.requests("POST", "/v1/orgs/acme/pushes").empty());
    std::string bigBytes = bytes(2500, 2);
    auto puts = store.puts();
    ASSERT_EQ(puts.size(), 2u);  // parts 2 and 4 only; the uploaded small layer is only completed
    // Part 2 covers bytes 700 to 1399; part 4 starts at 2100 and holds the last 400 of 2500.
    EXPECT_EQ(store.object(partPath(big, 2))->body, bigBytes.substr(700, 700));
    EXPECT_EQ(store.object(partPath(big, 4))->body, bigBytes.substr(2100));
    auto completes = api.requests("POST", "/v1/pushes/p_7/blobs/*/complete");
    ASSERT_EQ(completes.size(), 2u);
    // The list merges the etags the platform already had with the new ones, ordered by part
    // number.
    EXPECT_EQ(completes[1].json(),
              Json({{"parts",
                     {{{"number", 1}, {"etag", "\"e1\""}},
                      {{"number", 2}, {"etag", testsupport::ObjectStoreStandIn::etagOf(bigBytes.substr(700, 700))}},
                      {{"number", 3}, {"etag", "\"e3\""}},
                      {{"number", 4}, {"etag", testsupport::ObjectStoreStandIn::etagOf(bigBytes.substr(2100))}}}}}));
    EXPECT_EQ(out.lines[0], "resuming push p_7: 2 of 3 layers to upload (0.0 GiB), the rest already on the platform");
    // Only the resumed push's state is removed; p_2 stays for a later run of that other build.
    EXPECT_FALSE(base::fileExists(stateFile("p_7")));
    EXPECT_TRUE(base::fileExists(stateFile("p_2")));
    // A resumed push opens its log with a resume step, not a start step.
    EXPECT_EQ(logLines("p_7.log")[0]["step"], "resume");
}

TEST_F(ImagePush, ResumingAForgottenPushOrRestartingStartsANewOne) {
    api.on("POST", "/v1/orgs/acme/pushes", Answer::json(pushAnswer("p_9", fresh()), 201));
    // Both 404 and 410 mean the platform no longer knows the push, so its state is dropped and a
    // new push started.
    for (int status : {404, 410}) {
        SCOPED_TRACE(status);
        saveState("p_3", job.digest());
        api.on("POST", "/v1/pushes/p_3/resume", Answer::json({{"error", "gone"}, {"code", "push_gone"}}, status));
        auto img = push();
        ASSERT_TRUE(img) << img.error().message();
        EXPECT_FALSE(base::fileExists(stateFile("p_3")));
        auto old = logLines("p_3.log");
        ASSERT_GE(old.size(), 2u);
        // The refusal lands in the old push's log, with the error code as msg.
        EXPECT_EQ(old[1],
                  Json({{"time", old[1]["time"]}, {"step", "resume"}, {"status", status}, {"msg", "push_gone"}}));
        // Removed so the next iteration reads only its own entries at old[1].
        std::filesystem::remove(opt.dir + "/p_3.log");
    }
    // One new push for each of the two statuses.
    EXPECT_EQ(api.requests("POST", "/v1/orgs/acme/pushes").size(), 2u);

    // --restart: the saved push is aborted (its failure ignored), and the
    // abort lands in the new push's log.
    saveState("p_4", job.digest());
    // The abort fails with 500, yet the run must carry on and succeed.
    api.on("DELETE", "/v1/pushes/p_4", Answer::json({{"error", "nope"}}, 500));
    // Registered again so the new push gets a fresh id, p_12, whose log the abort should land in.
    api.on("POST", "/v1/orgs/acme/pushes", Answer::json(pushAnswer("p_12", fresh()), 201));
    opt.restart = true;
    auto img = push();
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(api.requests("DELETE", "/v1/pushes/p_4").size(), 1u);
    // With restart set, the saved push is never resumed.
    EXPECT_TRUE(api.requests("POST", "/v1/pushes/p_4/resume").empty());
    EXPECT_FALSE(base::fileExists(stateFile("p_4")));
    EXPECT_EQ(logLines("p_12.log")[0]["step"], "abort p_4");
}

TEST_F(ImagePush, FailuresNameThePushCodeStepAndLog) {
    // Refused at the start: the limit sentence, a refused- log, no state.
    api.on("POST", "/v1/orgs/acme/pushes",
           Answer::json({{"error", "Daily push limit reached."}, {"code", "push_limit"}, {"push", "p_x"}}, 429));
    auto img = push();
    ASSERT_FALSE(img);
    std::smatch m;
    std::string msg = img.error().message();
    // The message has three lines: the platform's sentence plus guidance, then push id, code, step
    // and UTC time, then the path of a log named after the refusal time.
    ASSERT_TRUE(std::regex_match(
        msg, m,
        std::regex("Daily push limit reached\\. Pushing is for finished images\\. Iterate in a running session or the "
                   "lab's init scripts, and push once the image is done\\.\n"
                   "push p_x, code push_limit, step \"start\", \\d\\d:\\d\\d:\\d\\d UTC\n"
                   "details: (.*/refused-\\d{8}T\\d{6}Z\\.log)")))
        << msg;
    EXPECT_TRUE(base::fileExists(m[1].str()));
    EXPECT_TRUE(base::findError<cli::pushError>(img.error()));
    // A refused start leaves no state file, since no push exists to resume.
    for (const auto& e : std::filesystem::directory_iterator(opt.dir))
        EXPECT_NE(e.path().extension(), ".json") << e.path();

    // The store refuses the bytes: BadDigest, after three attempts.
    api.on("POST", "/v1/orgs/acme/pushes", Answer::json(pushAnswer("p_5", fresh()), 201));
    // Three failures in a row use up every attempt for the small layer, the first pending one.
    for (int i = 0; i < 3; i++)
        store.failNext(
            Answer::text(400, testsupport::ObjectStoreStandIn::xmlError("BadDigest", "no"), "application/xml"));
    img = push();
    ASSERT_FALSE(img);
    msg = img.error().message();
    EXPECT_TRUE(
        msg.starts_with("the layer's bytes on disk no longer match the build: run ruvictl image build again\n"
                        "push p_5, code BadDigest, step \"upload layer 1 of 3 (" +
                        imagestore::shortHex(small) + ")\", "))
        << msg;
    // Each of the three attempts asks for a new URL before its PUT.
    EXPECT_EQ(api.requests("POST", "/v1/pushes/p_5/urls").size(), 3u);  // signed anew for each attempt
    EXPECT_TRUE(base::fileExists(stateFile("p_5")));                    // the next run resumes it
}

TEST_F(ImagePush, AFailedAttemptIsSignedAndSentAgain) {
    api.on("POST", "/v1/orgs/acme/pushes", Answer::json(pushAnswer("p_6", fresh()), 201));
    // One failure only: the second attempt for the small layer succeeds.
    store.failNext(Answer::text(500, ""));
    auto img = push();
    ASSERT_TRUE(img) << img.error().message();
    // Two URL requests for the small layer because its first PUT failed, plus one for each of
    // big's three parts.
    EXPECT_EQ(api.requests("POST", "/v1/pushes/p_6/urls").size(), 5u);  // 2 for the small layer, 3 parts
    EXPECT_EQ(store.object("/bucket/" + small + "/whole")->body, bytes(300, 1));
}

TEST_F(ImagePush, APartThatFailsForGoodStopsTheBlob) {
    api.on("POST", "/v1/orgs/acme/pushes", Answer::json(pushAnswer("p_8", fresh()), 201));
    // Part 2 goes to a store that is not there.
    std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::unusedPort()) + "/bucket/x?sig=secret";
    signing([&](std::int64_t k) { return k == 2 ? dead : store.signedURL(big + "/part-" + std::to_string(k)); });
    auto img = push();
    ASSERT_FALSE(img);
    std::string msg = img.error().message();
    EXPECT_NE(msg.find("step \"upload layer 2 of 3 (" + imagestore::shortHex(big) + ", part 2 of 3)\""),
              std::string::npos)
        << msg;
    // The error names the step but never the URL with its query.
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    // Big is never completed once one of its parts fails for good, and the push is not finished.
    EXPECT_EQ(api.requests("POST", "/v1/pushes/p_8/blobs/" + big + "/complete").size(), 0u);
    EXPECT_TRUE(api.requests("POST", "/v1/pushes/p_8/finish").empty());
}

TEST_F(ImagePush, PartsMustCoverTheBlob) {
    // Two parts of 1000 bytes cannot carry 2500: refused before any byte.
    Json blobs = fresh();
    // Two parts of 1000 bytes hold only 2000 of big's 2500, so the plan is refused.
    blobs[1]["parts"] = 2;
    api.on("POST", "/v1/orgs/acme/pushes", Answer::json(pushAnswer("p_10", blobs), 201));
    auto img = push();
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().message().starts_with("the platform cut 2500 bytes into 2 parts of 1000 bytes\n"))
        << img.error().message();
    // Small comes first and is already sent when big's plan is checked, so the check stops only
    // big.
    EXPECT_EQ(store.puts().size(), 1u);  // the small layer only
}

TEST_F(ImagePush, WithoutAPartCountThePartsAreCountedWithThePartSizeUsed) {
    // 64 MiB and one byte, cut at 32 MiB: three parts, the last of one byte
    // (counting with 64 MiB would have sent two and lost the tail).
    std::string hex(64, 'a');
    std::string digest = "sha256:" + hex;
    {
        // Seeking to kPartSize and writing one byte makes a sparse file of kPartSize+1 bytes whose
        // last byte is z.
        std::ofstream f(layout + "/blobs/sha256/" + hex, std::ios::binary);
        f.seekp(cli::kPartSize);
        f.put('z');
    }
    // Added by hand to the job so only this blob's plan matters; the start answer names just it,
    // with no part count.
    job.blobs.push_back({digest, cli::kPartSize + 1, "application/vnd.oci.image.layer.v1.tar+zstd"});
    api.on("POST", "/v1/orgs/acme/pushes",
           Answer::json(
               pushAnswer("p_11", Json::array({{{"digest", digest}, {"state", "pending"}, {"part_size", 33554432}}})),
               201));
    auto img = push();
    ASSERT_TRUE(img) << img.error().message();
    auto puts = store.puts();
    ASSERT_EQ(puts.size(), 3u);
    std::int64_t total = 0;
    for (const auto& p : puts) total += p.size;
    EXPECT_EQ(total, cli::kPartSize + 1);
    // The third part holds only the byte beyond the first two parts.
    EXPECT_EQ(store.object(partPath(digest, 3))->body, "z");
}

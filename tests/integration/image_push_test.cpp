// image push run as a user runs it: a build record and its OCI layout in
// the cache, the platform and the object store on loopback.
//
//   <home>/cache/ruvi/builds/web/v1/
//     layout/        two layers: "small" (one PUT) and "big" (parts)
//     build.json
//   <home>/state/ruvi/pushes/        state files and step logs
//
// The platform stand-in keeps its pushes like the platform does: what the
// object store holds of a blob's parts is what it reports as done.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "imagestore/digest.h"
#include "imagestore/fixtures.h"
#include "imagestore/verify.h"
#include "support/object_store_standin.h"
#include "support/ruvictl_test.h"
#include "support/eventually.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

// Part size for multipart blobs: 10 parts plus 123 bytes gives the big layer 11 parts.
constexpr std::int64_t kPart = 65536;

// Fixed xorshift steps give repeatable bytes for each seed, so the two layers differ and every run
// builds the same digests.
std::string noise(std::size_t n, std::uint64_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        s[i] = static_cast<char>(seed);
    }
    return s;
}

class ImagePush : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        signIn();
        api.on("GET", "/v1/cli/sessions/*",
               Answer::json({{"id", "cli_7f3a9c2e41"}, {"org", "acme"}, {"role", "owner"}}));
        // web with tag v1 is the build a plain "image push" picks up.
        std::string build = home.join("cache/ruvi/builds/web/v1");
        std::string layout = build + "/layout";
        std::filesystem::create_directories(layout);
        testimagestore::LayoutWriter w(layout);
        small = noise(3000, 1);
        big = noise(10 * kPart + 123, 2);  // 11 parts
        Json desc =
            w.image({{small, "", -1, testimagestore::sha256(small)}, {big, "", -1, testimagestore::sha256(big)}});
        w.writeIndex({desc});
        smallDigest = testimagestore::sha256(small);
        bigDigest = testimagestore::sha256(big);
        auto index = base::readFile(layout + "/index.json");
        ASSERT_TRUE(index);
        // index_sha must equal the hash of the index just written, the same link that image build
        // records.
        Json record = {
            {"name", "web"},    {"tag", "v1"}, {"manifest", desc}, {"index_sha", imagestore::sha256Hex(*index)},
            {"unpacked", 1000}, {"own", 100},  {"base", "ruvi:1"}, {"bases", Json::array()}};
        ASSERT_TRUE(base::writeFile(build + "/build.json", record.dump(2), 0600));
        platform();
    }
    std::map<std::string, std::string> env() const override {
        auto e = PlatformTest::env();
        e["XDG_CACHE_HOME"] = home.join("cache");
        e["XDG_STATE_HOME"] = home.join("state");
        return e;
    }
    std::string pushes() const { return home.join("state/ruvi/pushes"); }

    // Part 0 is the whole-blob PUT used for the small layer; the big layer uses parts 1 to 11.
    std::string partKey(const std::string& push, const std::string& digest, std::int64_t k) const {
        return push + "/" + digest + "/" + std::to_string(k);
    }
    // The parts of a blob the store holds, with their ETags.
    Json partsDone(const std::string& push, const std::string& digest) const {
        std::map<std::int64_t, std::string> done;
        for (const auto& p : store.puts()) {
            std::string prefix = "/bucket/" + push + "/" + digest + "/";
            if (p.status < 300 && p.path.starts_with(prefix) && p.path != prefix + "0")
                done[std::stoll(p.path.substr(prefix.size()))] = p.etag;
        }
        Json out = Json::array();
        for (const auto& [k, e] : done) out.push_back({{"number", k}, {"etag", e}});
        return out;
    }
    // Locked because the complete handler updates completed from another request. The big blob
    // reports (big.size()+kPart-1)/kPart = 11 parts and the parts the store already has.
    Json blobs(const std::string& push) {
        std::lock_guard lk(mu);
        Json out = Json::array();
        for (const auto& [d, size] : {std::pair{smallDigest, small.size()}, {bigDigest, big.size()}}) {
            Json b = {{"digest", d}, {"size", size}, {"state", completed.contains(push + d) ? "done" : "pending"}};
            if (d == bigDigest) {
                b["parts"] = (big.size() + kPart - 1) / kPart;
                b["part_size"] = kPart;
                b["parts_done"] = partsDone(push, d);
            }
            out.push_back(b);
        }
        return out;
    }
    void platform() {
        api.on("POST", "/v1/orgs/acme/pushes", [this](const testsupport::RecordedRequest&) {
            // Each start takes the next id, p_1, then p_2, and so on.
            std::string id = "p_" + std::to_string(++started);
            return Answer::json({{"push", id}, {"expires_at", "2099-01-01T00:00:00Z"}, {"blobs", blobs(id)}}, 201);
        });
        api.on("POST", "/v1/pushes/*/resume", [this](const testsupport::RecordedRequest& r) {
            // 11 is the length of "/v1/pushes/" and 7 the length of "/resume", leaving just the
            // push id.
            std::string id = r.path.substr(11, r.path.size() - 11 - 7);
            return Answer::json({{"push", id}, {"expires_at", "2099-01-01T00:00:00Z"}, {"blobs", blobs(id)}});
        });
        api.on("POST", "/v1/pushes/*/urls", [this](const testsupport::RecordedRequest& r) {
            std::string id = r.path.substr(11, r.path.find("/urls") - 11);
            Json req = r.json();
            // A request with no parts asks for part 0, the single PUT; otherwise the first part
            // listed, whose MD5 must come back as Content-MD5.
            std::int64_t k = req["parts"].is_null() ? 0 : req["parts"][0]["number"].get<std::int64_t>();
            Json headers = Json::object();
            if (k) headers["Content-MD5"] = req["parts"][0]["md5"];
            return Answer::json(
                {{"urls",
                  {{{"number", k}, {"url", store.signedURL(partKey(id, req["digest"], k))}, {"headers", headers}}}}});
        });
        api.on("POST", "/v1/pushes/*/blobs/*/complete", [this](const testsupport::RecordedRequest& r) {
            std::lock_guard lk(mu);
            std::string id = r.path.substr(11, r.path.find("/blobs") - 11);
            std::string d = r.path.substr(r.path.find("/blobs/") + 7);
            d = d.substr(0, d.find('/'));
            // Recording push plus digest makes later starts and resumes report that blob as done.
            completed.insert(id + d);
            return Answer::noContent();
        });
        api.on("POST", "/v1/pushes/*/finish",
               Answer::json({{"name", "web"}, {"tag", "v1"}, {"digest", "sha256:abcdef0123456789"}}));
    }

    // The big layer as the store now holds it, its parts put together.
    std::string stored(const std::string& push) {
        std::string out;
        for (std::int64_t k = 1; k <= (static_cast<std::int64_t>(big.size()) + kPart - 1) / kPart; k++) {
            auto p = store.object("/bucket/" + partKey(push, bigDigest, k));
            if (!p) return out;
            out += p->body;
        }
        return out;
    }

    testsupport::ObjectStoreStandIn store;
    std::string small, big, smallDigest, bigDigest;
    std::mutex mu;
    std::set<std::string> completed;
    std::atomic<int> started{0};
};

}  // namespace

TEST_F(ImagePush, SendsTheLastBuild) {
    auto r = ruvictl({"image", "push"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "push p_1: 2 of 2 layers to upload (0.0 GiB), the rest already on the platform\n"
              "  layer 1 of 2 " +
                  imagestore::shortHex(smallDigest) +
                  " 0.0 GiB uploaded\n"
                  "  layer 2 of 2 " +
                  imagestore::shortHex(bigDigest) +
                  " 0.0 GiB uploaded\n"
                  "ready: acme/web:v1 sha256:abcdef01…  use image: acme/web:v1\n");
    EXPECT_EQ(r.err, "");  // not a terminal: no progress line
    EXPECT_TRUE(stored("p_1") == big) << stored("p_1").size() << " of " << big.size() << " bytes stored";
    // The small layer went up as one PUT under part 0.
    EXPECT_EQ(store.object("/bucket/" + partKey("p_1", smallDigest, 0))->body, small);
    // The step log is kept, and the state file is removed once the push finishes.
    EXPECT_TRUE(base::fileExists(pushes() + "/p_1.log"));
    EXPECT_FALSE(base::fileExists(pushes() + "/p_1.json"));
    auto start = api.requests("POST", "/v1/orgs/acme/pushes")[0].json();
    EXPECT_EQ(start["name"], "web");
    EXPECT_EQ(start["tag"], "v1");
    EXPECT_EQ(*base::fileMode(pushes()), 0700u);
}

TEST_F(ImagePush, AKilledPushResumesWithWhatIsMissing) {
    // Kill ruvictl while parts are in flight: once the store holds three.
    std::atomic<pid_t> pid{0};
    std::atomic<int> parts{0};
    // Fires when the third part of the big layer is stored, killing ruvictl with parts still in
    // flight.
    store.onStored([&](const testsupport::StoredPut& p) {
        if (p.path.find("/" + bigDigest + "/") != std::string::npos && ++parts == 3) ::kill(pid, SIGKILL);
    });
    base::ProcessRequest req;
    req.argv = {RUVICTL_BINARY, "image", "push"};
    std::vector<std::string> e;
    for (const auto& [k, v] : env()) e.push_back(k + "=" + v);
    req.env = e;
    req.in = req.out = req.err = base::Stdio::Null;
    auto proc = base::startProcess(req);
    ASSERT_TRUE(proc) << proc.error().message();
    pid = proc->pid();
    auto st = proc->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    store.onStored({});
    // The state file survives the kill, and it is what lets the next run resume p_1.
    EXPECT_TRUE(base::fileExists(pushes() + "/p_1.json"));
    // The store records a part just after the hook that killed ruvictl.
    Json done;
    // Waits until the store's list of parts catches up, since the kill comes from the hook before
    // the part is recorded.
    ASSERT_TRUE(testsupport::eventually([&] { return (done = partsDone("p_1", bigDigest)).size() >= 3; }))
        << done.dump();
    // Only PUTs after this count belong to the resumed run.
    auto before = store.puts().size();

    auto r = ruvictl({"image", "push"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("resuming push p_1: ")) << r.out;
    // Resuming starts no second push on the platform.
    EXPECT_TRUE(api.requests("POST", "/v1/orgs/acme/pushes").size() == 1u);
    // Only the parts the store did not hold went up again.
    std::set<std::string> held;
    for (const auto& d : done) held.insert("/bucket/" + partKey("p_1", bigDigest, d["number"]));
    auto puts = store.puts();
    // No later PUT targets a part the store already held.
    for (std::size_t i = before; i < puts.size(); i++) EXPECT_FALSE(held.contains(puts[i].path)) << puts[i].path;
    EXPECT_TRUE(stored("p_1") == big) << stored("p_1").size() << " of " << big.size() << " bytes stored";
    EXPECT_FALSE(base::fileExists(pushes() + "/p_1.json"));
}

TEST_F(ImagePush, RestartAndForgottenPushes) {
    store.failNext(Answer::text(500, ""));  // and no retry: a platform refusal is final
    // The blob complete step fails with 503, so the push ends in failure and keeps its state file.
    api.on("POST", "/v1/pushes/p_1/blobs/*/complete", Answer::json({{"error", "try later"}}, 503));
    auto r = ruvictl({"image", "push"});
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(base::fileExists(pushes() + "/p_1.json"));

    // --restart aborts p_1 and starts p_2.
    platform();
    // Aborting p_1 is a DELETE on the platform, expected exactly once.
    api.on("DELETE", "/v1/pushes/p_1", Answer::noContent());
    r = ruvictl({"image", "push", "--restart"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("push p_2: ")) << r.out;
    EXPECT_EQ(api.requests("DELETE", "/v1/pushes/p_1").size(), 1u);
    EXPECT_FALSE(base::fileExists(pushes() + "/p_1.json"));

    // A saved push the platform forgot: a new one in the same run.
    for (int status : {404, 410}) {
        // A saved push for the same build: its manifest digest is copied from the first start
        // request.
        ASSERT_TRUE(base::writeFile(
            pushes() + "/p_old.json",
            Json{{"push", "p_old"},
                 {"org", "acme"},
                 {"name", "web"},
                 {"tag", "v1"},
                 {"manifest_digest", api.requests("POST", "/v1/orgs/acme/pushes")[0].json()["manifest_digest"]},
                 {"expires_at", "2099-01-01T00:00:00Z"}}
                .dump(),
            0600));
        // A 404 or a 410 on resume both mean the platform forgot the push; ruvictl starts a new
        // one and drops the old state file.
        api.on("POST", "/v1/pushes/p_old/resume", Answer::json({{"error", "unknown push"}}, status));
        r = ruvictl({"image", "push"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("push p_")) << r.out;
        EXPECT_FALSE(base::fileExists(pushes() + "/p_old.json"));
    }
}

TEST_F(ImagePush, RefusalsEndWithTheirReport) {
    // A 429 with a code: the refusal text is extended with advice, then the code and step follow.
    api.on("POST", "/v1/orgs/acme/pushes",
           Answer::json({{"error", "You pushed 20 images today."}, {"code", "push_limit"}}, 429));
    auto r = ruvictl({"image", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("You pushed 20 images today. Pushing is for finished images. Iterate in a running "
                          "session or the lab's init scripts, and push once the image is done.\n"
                          "code push_limit, step \"start\", "))
        << r.err;
    // The full report is saved under pushes in a file whose name starts with "refused-".
    EXPECT_NE(r.err.find("\ndetails: " + pushes() + "/refused-"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    platform();
    // The store answers the next three PUTs with BadDigest, which ruvictl reports as bytes on disk
    // no longer matching the build.
    for (int i = 0; i < 3; i++)
        store.failNext(
            Answer::text(400, testsupport::ObjectStoreStandIn::xmlError("BadDigest", "x"), "application/xml"));
    r = ruvictl({"image", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("the layer's bytes on disk no longer match the build: run ruvictl image build again\n"
                          "push p_1, code BadDigest, step \"upload layer 1 of 2 (" +
                          imagestore::shortHex(smallDigest) + ")\", "))
        << r.err;

    // A build name with no cached build is refused, with the tag defaulting to latest.
    EXPECT_EQ(ruvictl({"image", "push", "--name", "db"}).err, "no build of db:latest: run ruvictl image build first\n");
}

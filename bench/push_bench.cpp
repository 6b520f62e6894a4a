// Pushes a generated image (one layer of 1 GiB by default, in 64 MiB parts)
// with the built `ruvictl image push` to loopback stand-ins of the platform
// and the object store, then sends the same layer file with `curl -T` to the
// same store, and reports each one's rate and peak memory.
//
//   push_bench [--size-mib N] [--part-mib N] [--dir DIR] [--curl PATH]
//
// Both senders run as child processes, so each peak resident size
// (wait4's ru_maxrss) is the sender's alone; the stand-ins run here.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "imagestore/digest.h"
#include "imagestore/fixtures.h"
#include "patternfile.h"
#include "support/object_store_standin.h"
#include "support/platform_standin.h"
#include "support/tempdir.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

// Writes size bytes of the pattern and returns their SHA-256.
std::string makeLayer(const std::string& path, std::int64_t size) {
    // Each piece is hashed as it is written, so the digest matches the file without reading it
    // back.
    imagestore::Sha256 h;
    // An empty digest signals a write failure, and main checks for it.
    if (!bench::writePatternFile(path, size, [&](std::span<const char> piece) { h.update(piece); })) return "";
    return "sha256:" + h.hex();
}

// status stays -1 when the child could not be waited for. Otherwise it is the exit code, or 128
// plus the signal number.
struct Run {
    int status = -1;
    double secs = 0;
    long peakKiB = 0;
};

// Runs argv with env added to a clean environment, output to /dev/null.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // The clock starts before fork, so the measured time includes process creation and start-up.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Standard input and output go to /dev/null. Standard error stays inherited, so the
        // child's error messages still appear.
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1);
        // The argument and environment arrays are built in the child after fork, from strings the
        // parent still holds.
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr), e.push_back(nullptr);
        // execve does no PATH search, so argv[0] must be a path. env is the child's whole
        // environment. Exit status 127 means the exec failed.
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    Run r;
    int st = 0;
    rusage ru{};
    // If wait4 fails, r keeps status -1, and main treats that as a failed run.
    if (wait4(pid, &st, 0, &ru) != pid) return r;
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, a child killed by signal 9 reports status 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.peakKiB = ru.ru_maxrss;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t sizeMiB = 1024, partMiB = 64;
    std::string dir = "/tmp", curl = "/usr/bin/curl";
    // Options are read in pairs. An unknown option skips its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--size-mib")
            sizeMiB = std::atoll(argv[i + 1]);
        else if (a == "--part-mib")
            partMiB = std::atoll(argv[i + 1]);
        else if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--curl")
            curl = argv[i + 1];
    }
    // For example, 1024 MiB in 64 MiB parts gives 16 parts.
    const std::int64_t size = sizeMiB << 20, part = partMiB << 20;
    // This temporary home holds the config, cache and state directories that the children receive
    // through the XDG variables below.
    testsupport::TempDir home;
    // The build directory lies under the cache directory passed to ruvictl as XDG_CACHE_HOME, and
    // is named for image web, tag v1, as in build.json.
    std::string build = home.join("cache/ruvi/builds/web/v1"), layout = build + "/layout";
    std::filesystem::create_directories(layout + "/blobs/sha256");
    // The process id in the name keeps concurrent runs from writing the same layer file.
    std::string layerFile = dir + "/push_bench." + std::to_string(getpid()) + ".layer";
    std::string digest = makeLayer(layerFile, size);
    if (digest.empty()) {
        std::fprintf(stderr, "push_bench: cannot write %s\n", layerFile.c_str());
        return 1;
    }
    // The layer is described by its real digest and size, so the manifest and index refer to the
    // pattern file. The blob file at that digest is swapped in afterwards.
    testimagestore::LayoutWriter w(layout);
    Json desc = w.image({{"placeholder", digest, size, digest}});
    w.writeIndex({desc});
    std::string blobPath = layout + "/blobs/sha256/" + digest.substr(7);
    // The real layer goes where the placeholder was (copied when /tmp is
    // another file system).
    std::filesystem::remove(blobPath);
    // rename fails when the source and destination are on different file systems. In that case the
    // file is copied and the original is removed.
    std::error_code ec;
    std::filesystem::rename(layerFile, blobPath, ec);
    if (ec) std::filesystem::copy_file(layerFile, blobPath), std::filesystem::remove(layerFile);
    // index_sha is computed over index.json exactly as the writer left it on disk.
    auto index = base::readFile(layout + "/index.json");
    Json record = {{"name", "web"},    {"tag", "v1"}, {"manifest", desc}, {"index_sha", imagestore::sha256Hex(*index)},
                   {"unpacked", size}, {"own", size}, {"base", "ruvi:1"}, {"bases", Json::array()}};
    base::writeFile(build + "/build.json", record.dump(2), 0600);
    base::mkdirAll(home.join("xdg/ruvictl"), 0700);
    base::writeFile(home.join("xdg/ruvictl/config.yaml"), "session_id: \"cli_1\"\ntoken: \"bench-token\"\n", 0600);

    testsupport::PlatformStandIn api;
    testsupport::ObjectStoreStandIn store;
    std::mutex mu;
    std::set<std::string> completed;
    // Reports the one layer. Its state is "done" only after the complete route has recorded this
    // push. parts is a ceiling division, so 100 MiB in 64 MiB parts gives 2. parts_done is always
    // empty.
    auto blobs = [&](const std::string& push) {
        std::lock_guard lk(mu);
        Json b = {{"digest", digest},
                  {"size", size},
                  {"state", completed.contains(push) ? "done" : "pending"},
                  {"parts", (size + part - 1) / part},
                  {"part_size", part},
                  {"parts_done", Json::array()}};
        return Json::array({b});
    };
    // The session lookup answers with org acme, the org in the pushes route.
    api.on("GET", "/v1/cli/sessions/*", Answer::json({{"id", "cli_1"}, {"org", "acme"}, {"role", "owner"}}));
    api.on("POST", "/v1/orgs/acme/pushes", [&](const testsupport::RecordedRequest&) {
        return Answer::json({{"push", "p_1"}, {"expires_at", "2099-01-01T00:00:00Z"}, {"blobs", blobs("p_1")}}, 201);
    });
    // Reads the first requested part number, or 0 when the request has no parts. A Content-MD5
    // header, echoing the client's md5, is set only for a numbered part. Each URL is keyed
    // "p_1/<number>".
    api.on("POST", "/v1/pushes/*/urls", [&](const testsupport::RecordedRequest& r) {
        Json req = r.json();
        std::int64_t k = req["parts"].is_null() ? 0 : req["parts"][0]["number"].get<std::int64_t>();
        Json headers = Json::object();
        if (k) headers["Content-MD5"] = req["parts"][0]["md5"];
        return Answer::json(
            {{"urls", {{{"number", k}, {"url", store.signedURL("p_1/" + std::to_string(k))}, {"headers", headers}}}}});
    });
    // Marks push p_1 complete, so later answers from blobs report "done".
    api.on("POST", "/v1/pushes/*/blobs/*/complete", [&](const testsupport::RecordedRequest&) {
        std::lock_guard lk(mu);
        completed.insert("p_1");
        return Answer::noContent();
    });
    // finish answers a fixed name, tag and digest whatever was sent.
    api.on("POST", "/v1/pushes/*/finish",
           Answer::json({{"name", "web"}, {"tag", "v1"}, {"digest", "sha256:abcdef0123456789"}}));

    // Both children get this list as their whole environment, so nothing from this process's
    // environment reaches them.
    std::vector<std::string> env = {"HOME=" + home.path(),
                                    "XDG_CONFIG_HOME=" + home.join("xdg"),
                                    "XDG_CACHE_HOME=" + home.join("cache"),
                                    "XDG_STATE_HOME=" + home.join("state"),
                                    "RUVI_API=" + api.url(),
                                    "RUVI_NO_UPDATE=1",
                                    "PATH=/usr/bin:/bin"};
    // Sums the sizes of every successful PUT the store has recorded so far. The total grows across
    // both senders, so curl's share is found by subtraction.
    auto received = [&] {
        std::int64_t n = 0;
        for (const auto& p : store.puts())
            if (p.status < 300) n += p.size;
        return n;
    };

    // ruvictl runs first, then curl sends the same file to its own key, "curl/whole".
    Run push = run({RUVICTL_BINARY, "image", "push"}, env);
    std::int64_t pushed = received();
    Run put = run({curl, "-sS", "--fail", "-T", blobPath, store.signedURL("curl/whole")}, env);
    std::int64_t curled = received() - pushed;
    // The blob is removed before the checks, so an early return does not leave it on disk.
    std::filesystem::remove(blobPath);
    // Exactly size bytes must be stored, so a part that is stored successfully twice also fails
    // this check.
    if (push.status != 0 || pushed != size) {
        std::fprintf(stderr, "push_bench: image push exited %d with %lld of %lld bytes stored\n", push.status,
                     static_cast<long long>(pushed), static_cast<long long>(size));
        return 1;
    }
    if (put.status != 0 || curled != size) {
        std::fprintf(stderr, "push_bench: curl exited %d with %lld bytes stored\n", put.status,
                     static_cast<long long>(curled));
        return 1;
    }
    // The rate is size divided by wall seconds, in decimal megabytes, and includes each child's
    // start-up.
    auto line = [&](const char* what, const Run& r) {
        std::printf("%-28s %7.2f s %8.1f MB/s   peak RSS %6.1f MiB\n", what, r.secs, size / r.secs / 1e6,
                    r.peakKiB / 1024.0);
    };
    std::printf("%lld MiB layer, %lld MiB parts\n", static_cast<long long>(sizeMiB), static_cast<long long>(partMiB));
    line("ruvictl image push", push);
    line("curl -T (one PUT)", put);
    // The ratio of curl's time to ruvictl's time equals ruvictl's rate over curl's rate. For
    // example, 2 s against 2.5 s prints 80%.
    std::printf("image push at %.0f%% of curl's rate\n", 100.0 * put.secs / push.secs);
    return 0;
}

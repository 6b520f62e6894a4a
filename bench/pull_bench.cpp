// Pulls a base image from a local registry through pullBase, and copies the
// same image with skopeo to an OCI layout, and reports for each the
// throughput (megabytes of blobs a second) and the peak resident memory.
//
//   pull_bench [--runs N] [--work DIR] LAYOUT
//
// LAYOUT is an OCI layout holding one image, such as the one
// `genimage OUT` writes to OUT/layout (about 1 GiB). The registry is
// Debian's docker-registry with htpasswd authentication on loopback, filled
// with skopeo. Every pull runs in a process of its own (this program,
// started again with --pull), so that wait4 reports that process's own
// peak; every pull starts from an empty cache or destination.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "imagestore/oci.h"
#include "registry/pull.h"
#include "support/registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
const char* const kToken = "bench-token";

struct Measured {
    double seconds = 0;
    double cpu = 0;  // user and system seconds of the process
    long peakKiB = 0;
    bool ok = false;
};

Measured runChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Measured m;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return m;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) < 0) return m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peakKiB = ru.ru_maxrss;
    m.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// The child: one pull into an empty cache.
int pullChild(const std::string& written, const std::string& cache) {
    auto ref = registry::parseReference(written);
    if (!ref) {
        std::fprintf(stderr, "pull_bench: %s\n", ref.error().message().c_str());
        return 1;
    }
    registry::Client c(ref->registry, registry::BasicAuth{"ruvi", kToken});
    auto b = registry::pullBase(base::Context::background(), c, written, *ref, {.cacheDir = cache});
    if (!b) {
        std::fprintf(stderr, "pull_bench: %s\n", b.error().message().c_str());
        return 1;
    }
    return 0;
}

// Bytes of the blobs of the layout's one image (config and layers).
std::int64_t imageBytes(const std::string& layout) {
    auto l = imagestore::Layout::open(layout);
    if (!l || l->index().manifests.empty()) return 0;
    auto img = l->image(l->index().manifests[0]);
    if (!img) return 0;
    auto m = (*img)->manifest();
    std::int64_t n = m->config.size;
    for (const auto& d : m->layers) n += d.size;
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--pull") return pullChild(argv[2], argv[3]);
    int runs = 3;
    std::string work = "/tmp", layout;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--work" && i + 1 < argc)
            work = argv[++i];
        else
            layout = a;
    }
    if (layout.empty() || runs < 1) {
        std::fprintf(stderr, "usage: pull_bench [--runs N] [--work DIR] LAYOUT\n");
        return 2;
    }
    std::int64_t bytes = imageBytes(layout);
    if (bytes == 0) {
        std::fprintf(stderr, "pull_bench: %s holds no readable image\n", layout.c_str());
        return 1;
    }
    testsupport::LocalRegistry reg(kToken, {.storage = work + "/pull_bench.registry"});
    if (!reg.ok()) {
        std::fprintf(stderr, "pull_bench: %s\n", reg.error().c_str());
        return 1;
    }
    if (auto err = reg.push("oci:" + layout, "mervald/ruvi-labs/bench:1"); !err.empty()) {
        std::fprintf(stderr, "pull_bench: %s\n", err.c_str());
        return 1;
    }
    std::string written = reg.host() + "/mervald/ruvi-labs/bench:1";
    std::string self = fs::canonical("/proc/self/exe");
    std::string cache = work + "/pull_bench.cache", dest = work + "/pull_bench.skopeo";

    std::vector<double> ours, theirs, oursCPU, theirsCPU;
    long oursPeak = 0, theirsPeak = 0;
    for (int r = 0; r < runs; r++) {
        fs::remove_all(cache);
        auto m = runChild({self, "--pull", written, cache});
        if (!m.ok) return 1;
        ours.push_back(m.seconds);
        oursCPU.push_back(m.cpu);
        oursPeak = std::max(oursPeak, m.peakKiB);

        fs::remove_all(dest);
        auto s = runChild({"skopeo", "--insecure-policy", "copy", "--quiet", "--src-tls-verify=false", "--src-creds",
                           std::string("ruvi:") + kToken, "docker://" + written, "oci:" + dest + ":bench"});
        if (!s.ok) {
            std::fprintf(stderr, "pull_bench: skopeo copy failed\n");
            return 1;
        }
        theirs.push_back(s.seconds);
        theirsCPU.push_back(s.cpu);
        theirsPeak = std::max(theirsPeak, s.peakKiB);
        std::printf("run %d: pullBase %.2f s, skopeo copy %.2f s\n", r + 1, m.seconds, s.seconds);
    }
    fs::remove_all(cache);
    fs::remove_all(dest);
    fs::remove_all(work + "/pull_bench.registry");

    double mb = static_cast<double>(bytes) / 1e6;
    std::printf("image: %.1f MB of blobs; median of %d runs\n", mb, runs);
    std::printf("pullBase:    %.2f s, %.1f MB/s, %.2f CPU s, peak RSS %.1f MiB\n", median(ours), mb / median(ours),
                median(oursCPU), oursPeak / 1024.0);
    std::printf("skopeo copy: %.2f s, %.1f MB/s, %.2f CPU s, peak RSS %.1f MiB\n", median(theirs),
                mb / median(theirs), median(theirsCPU), theirsPeak / 1024.0);
    return 0;
}

// Uploads a lab file (1 GiB by default) in 64 MiB parts through
// UploadLabFile to loopback stand-ins of the platform and the object store,
// and reports the throughput and the client's peak memory.
//
//   upload_bench [--size-mib N] [--part-mib N] [--dir DIR]
//
// The stand-ins run in a child process, so the peak resident size
// (getrusage ru_maxrss) is the uploading process's alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "labsdk/client/client.h"
#include "patternfile.h"
#include "support/object_store_standin.h"
#include "support/platform_standin.h"

namespace {

// ru_maxrss is this process's resident high-water mark, which Linux reports in KiB; it never
// falls, so a peak equal to the one before means the upload did not raise it.
long peakRSSKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The child: serves both stand-ins until its stdin pipe closes, then
// reports what the store received.
[[noreturn]] void serve(int readyFd, int stopFd, std::int64_t partSize) {
    testsupport::PlatformStandIn api;
    testsupport::ObjectStoreStandIn store;
    // Plans the parts by rounding up: 1 GiB in 64 MiB parts gives (1073741824 + 67108863) /
    // 67108864 = 16 parts, and one byte more gives 17.
    api.on("POST", "/v1/labs/bench/files", [&](const testsupport::RecordedRequest& r) {
        auto size = r.json()["size"].get<std::int64_t>();
        return testsupport::Answer::json({{"name", r.json()["name"]},
                                          {"size", size},
                                          {"part_size", partSize},
                                          {"parts", (size + partSize - 1) / partSize}});
    });
    // Each answer signs one URL, for the first part number the request lists, and declares it
    // partSize bytes long.
    api.on("POST", "/v1/labs/bench/files/*/urls", [&](const testsupport::RecordedRequest& r) {
        auto n = r.json()["parts"][0].get<std::int64_t>();
        return testsupport::Answer::json(
            {{"urls", {{{"n", n}, {"url", store.signedURL("bench/" + std::to_string(n))}, {"size", partSize}}}}});
    });
    // The completion answer is fixed, whatever was uploaded.
    api.on("POST", "/v1/labs/bench/files/*/complete",
           testsupport::Answer::json({{"name", "data.bin"}, {"state", "ready"}}));
    std::string urls = api.url() + "\n";
    if (::write(readyFd, urls.data(), urls.size()) < 0) _exit(1);
    ::close(readyFd);
    // Ends when the parent closes its end of the stop pipe and read returns 0; the bytes
    // themselves mean nothing.
    char c;
    while (::read(stopFd, &c, 1) > 0) {
    }
    // Summed only after the stop signal, when the upload has finished.
    std::int64_t bytes = 0;
    auto puts = store.puts();
    for (const auto& p : puts) bytes += p.size;
    std::printf("store: %zu PUTs, %lld bytes received\n", puts.size(), static_cast<long long>(bytes));
    std::fflush(stdout);
    // _exit skips exit handlers and static destructors, which in a forked child belong to the
    // parent's state.
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t sizeMiB = 1024, partMiB = 64;
    std::string dir = "/tmp";
    // Flags are read in flag-value pairs: an unknown flag skips its value, a last flag without one
    // is ignored, and atoll gives 0 for a non-number.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--size-mib")
            sizeMiB = std::atoll(argv[i + 1]);
        else if (a == "--part-mib")
            partMiB = std::atoll(argv[i + 1]);
        else if (a == "--dir")
            dir = argv[i + 1];
    }
    // A shift by 20 turns MiB into bytes: 64 becomes 67108864.
    const std::int64_t size = sizeMiB << 20, partSize = partMiB << 20;
    // The pid keeps runs that share the directory from sharing the file.
    std::string path = dir + "/upload_bench." + std::to_string(getpid()) + ".bin";
    if (!bench::writePatternFile(path, size)) {
        std::fprintf(stderr, "upload_bench: cannot write %s\n", path.c_str());
        return 1;
    }

    // ready carries the URL from child to parent; the parent holds stop open for the whole upload
    // and closes it to end the child.
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return 1;
    pid_t child = fork();
    // The child must close its copy of stop[1], or its own descriptor would keep the stop pipe
    // open and its read loop would never end.
    if (child == 0) {
        ::close(ready[0]);
        ::close(stop[1]);
        serve(ready[1], stop[0], partSize);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char buf[256] = {};
    // The single read is taken as the whole line; the last byte, the newline, is left out of
    // apiURL.
    ssize_t n = ::read(ready[0], buf, sizeof buf - 1);
    if (n <= 0) return 1;
    std::string apiURL(buf, static_cast<std::size_t>(n) - 1);

    auto file = base::FileReaderAt::open(path);
    if (!file) return 1;
    auto c = client::New(apiURL, "bench-token");
    // The peak so far, setup included, for comparison with the peak after.
    long before = peakRSSKiB();
    auto start = std::chrono::steady_clock::now();
    int parts = 0;
    // The progress callback counts one call per part.
    auto r =
        c.UploadLabFile(base::Context::background(), "bench", "data.bin", *file, size, [&](std::int64_t) { parts++; });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = peakRSSKiB();
    ::unlink(path.c_str());
    ::close(stop[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!r) {
        std::fprintf(stderr, "upload_bench: %s\n", r.error().message().c_str());
        return 1;
    }
    // MB/s divides by 10^6 and MiB/s by 2^20: 1 GiB in 4 s gives 268.4 MB/s and 256.0 MiB/s.
    std::printf("uploaded %lld MiB in %d parts of %lld MiB: %.2f s, %.1f MB/s (%.1f MiB/s)\n",
                static_cast<long long>(sizeMiB), parts, static_cast<long long>(partMiB), secs, size / secs / 1e6,
                size / secs / (1 << 20));
    std::printf("client peak RSS: %.1f MiB (%.1f MiB before the upload)\n", peak / 1024.0, before / 1024.0);
    return 0;
}

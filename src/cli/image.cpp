#include "cli/image.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "buildinfo/version.h"
#include "cli/files.h"

namespace cli {

std::string registryHost() {
    const char* v = std::getenv("RUVI_REGISTRY");
    if (v && *v) return v;
    return std::string(buildinfo::registryHost());
}

base::Result<std::string> cacheDir() {
    std::string dir = base::xdgDir("XDG_CACHE_HOME", {".cache"});
    if (dir.empty()) return base::fail("no cache directory: set XDG_CACHE_HOME");
    return base::joinPath(dir, "ruvi");
}

void PullProgressLine::started(const std::string& ref, int, std::int64_t bytes) {
    std::lock_guard lk(mu_);
    ref_ = ref;
    total_ = bytes;
    done_ = 0;
    shown_ = -1;
    show(0);
}

void PullProgressLine::advanced(std::int64_t bytes) {
    std::int64_t done = done_ += bytes;
    int percent = total_ > 0 ? static_cast<int>(std::min<std::int64_t>(done * 100 / total_, 100)) : 100;
    // A line per percent at the most, whatever the number of threads.
    std::lock_guard lk(mu_);
    if (percent > shown_) show(percent);
}

void PullProgressLine::finished() {
    std::lock_guard lk(mu_);
    if (shown_ < 0) return;
    fmt::print(err_, "\r\033[K");
    std::fflush(err_);
    shown_ = -1;
}

void PullProgressLine::show(int percent) {
    shown_ = percent;
    fmt::print(err_, "\rpulling {}: {}% of {}", ref_, percent, humanSize(total_));
    std::fflush(err_);
}

}  // namespace cli

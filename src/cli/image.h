// What the image commands share: the registry host, the user cache
// directory, and how a base download shows on a terminal.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/error.h"
#include "registry/pull.h"

namespace cli {

// RUVI_REGISTRY when it is not empty, otherwise the build's default host.
std::string registryHost();

// XDG_CACHE_HOME (else ~/.cache) followed by "ruvi"; created by its users.
base::Result<std::string> cacheDir();

// One line on err, rewritten as a download goes: "pulling <ref>: 45% of
// 1.2 GiB". The command uses it only when err is a terminal.
class PullProgressLine : public registry::PullProgress {
public:
    explicit PullProgressLine(std::FILE* err) : err_(err) {}
    void started(const std::string& ref, int blobs, std::int64_t bytes) override;
    void advanced(std::int64_t bytes) override;
    void finished() override;

private:
    void show(int percent);

    std::FILE* err_;
    std::mutex mu_;
    std::string ref_;
    std::int64_t total_ = 0;
    std::atomic<std::int64_t> done_{0};
    int shown_ = -1;  // the percentage on the line, -1 before the first
};

}  // namespace cli

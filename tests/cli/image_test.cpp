#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "buildinfo/version.h"
#include "cli/capture.h"
#include "cli/image.h"

namespace cli {
namespace {

TEST(ImageSettings, RegistryHostAndCacheDirFollowTheEnvironment) {
    ::setenv("RUVI_REGISTRY", "", 1);
    EXPECT_EQ(registryHost(), buildinfo::registryHost());
    ::setenv("RUVI_REGISTRY", "127.0.0.1:5000", 1);
    EXPECT_EQ(registryHost(), "127.0.0.1:5000");
    ::unsetenv("RUVI_REGISTRY");

    ::setenv("HOME", "/home/author", 1);
    ::setenv("XDG_CACHE_HOME", "/var/cache/author", 1);
    EXPECT_EQ(cacheDir().value(), "/var/cache/author/ruvi");
    ::setenv("XDG_CACHE_HOME", "", 1);
    EXPECT_EQ(cacheDir().value(), "/home/author/.cache/ruvi");
    ::unsetenv("HOME");
    auto none = cacheDir();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no cache directory: set XDG_CACHE_HOME");
}

TEST(PullProgressLine, OneLinePerPercentFromAnyThreadThenCleared) {
    testcli::Captured err;
    PullProgressLine p(err.file());
    p.started("reg.example/mervald/ruvi-labs/ubuntu:24.04", 3, 4000);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 100; i++) p.advanced(10);
        });
    for (auto& t : ts) t.join();
    p.finished();

    std::string text = err.text();
    EXPECT_TRUE(text.starts_with("\rpulling reg.example/mervald/ruvi-labs/ubuntu:24.04: 0% of 3.9 KiB")) << text;
    EXPECT_NE(text.find(": 100% of 3.9 KiB"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\033[K")) << text;
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("\rpulling", at)) != std::string::npos; at++) lines++;
    EXPECT_LE(lines, 101u);
}

}  // namespace
}  // namespace cli

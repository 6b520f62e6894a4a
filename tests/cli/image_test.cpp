/*
 * Checks how registryHost and cacheDir read the environment: an empty RUVI_REGISTRY falls back to
 * the built-in host, and XDG_CACHE_HOME wins over HOME.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "buildinfo/version.h"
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
    // An empty XDG_CACHE_HOME counts as unset, so HOME/.cache is used.
    EXPECT_EQ(cacheDir().value(), "/home/author/.cache/ruvi");
    ::unsetenv("HOME");
    // XDG_CACHE_HOME is still empty here and HOME is gone, so no directory can be derived.
    auto none = cacheDir();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no cache directory: set XDG_CACHE_HOME");
}

}  // namespace
}  // namespace cli

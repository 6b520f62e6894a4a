#include "base/files.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

TEST(Files, XDGDirFallsBackToHome) {
    ::setenv("HOME", "/home/u", 1);
    ::setenv("XDG_STATE_HOME", "", 1);
    EXPECT_EQ(base::xdgDir("XDG_STATE_HOME", {".local", "state"}), "/home/u/.local/state");
    ::setenv("XDG_STATE_HOME", "/x", 1);
    EXPECT_EQ(base::xdgDir("XDG_STATE_HOME", {".local", "state"}), "/x");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(base::xdgDir("XDG_STATE_HOME", {".local", "state"}), "");
}

TEST(Files, ErrorsReadLikeTheSystemTools) {
    auto r = base::readFile("/nonexistent/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open /nonexistent/file: no such file or directory");
    EXPECT_TRUE(base::isNotExist(r.error()));
}

TEST(Files, AtomicWriteLeavesNoTemporary) {
    auto dir = std::filesystem::temp_directory_path() / ("ruvictl-files-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(base::mkdirAll((dir / "a" / "b").string(), 0700));
    std::string f = (dir / "a" / "b" / "state.json").string();
    ASSERT_TRUE(base::writeFileAtomic(f, "{}", 0600));
    EXPECT_EQ(*base::readFile(f), "{}");
    EXPECT_EQ(*base::fileMode(f), 0600u);
    EXPECT_FALSE(base::fileExists(f + ".tmp"));
    std::filesystem::remove_all(dir);
}

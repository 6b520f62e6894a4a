#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

TEST(Files, XDGDirFallsBackToHome) {
    testsupport::ScopedEnv env;
    env.set("HOME", "/home/u");
    env.set("XDG_STATE_HOME", "");
    EXPECT_EQ(base::xdgDir("XDG_STATE_HOME", {".local", "state"}), "/home/u/.local/state");
    env.set("XDG_STATE_HOME", "/x");
    EXPECT_EQ(base::xdgDir("XDG_STATE_HOME", {".local", "state"}), "/x");
    env.unset("XDG_STATE_HOME");
    env.unset("HOME");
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

// A character device is taken for a terminal; anything else, or a descriptor
// that cannot be examined, is not one.
TEST(Files, CharDevice) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int pipe[2];
    ASSERT_GE(null, 0);
    ASSERT_EQ(::pipe(pipe), 0);
    EXPECT_TRUE(base::charDevice(null));
    EXPECT_FALSE(base::charDevice(pipe[0]));
    EXPECT_FALSE(base::charDevice(pipe[1]));
    ::close(null);
    EXPECT_FALSE(base::charDevice(null)) << "closed";
    ::close(pipe[0]);
    ::close(pipe[1]);
    int file = ::open(RUVICTL_SOURCE_DIR "/CMakeLists.txt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(base::charDevice(file));
    ::close(file);
}

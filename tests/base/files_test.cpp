#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

TEST(Files, XDGDirFallsBackToHome) {
    testsupport::ScopedEnv env;
    env.set("HOME", "/home/u");
    env.set("XDG_STATE_HOME", "");
    EXPECT_EQ(base::xdgDir("XDG_STATE_HOME", {".local", "state"}), "/home/u/.local/state");
    env.set("XDG_STATE_HOME", "/x");
    EXPECT_EQ(base::xdgDir("XDG_STATE_HOME", {".local", "state"}), "/x");
    // A relative value is ignored: the current directory must not supply
    // the files.
    for (const char* rel : {"x", "./x", "x/../y"}) {
        env.set("XDG_STATE_HOME", rel);
        EXPECT_EQ(base::xdgDir("XDG_STATE_HOME", {".local", "state"}), "/home/u/.local/state") << rel;
    }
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

// The new content goes to a file of its own, renamed into place: a link at
// the path or at the old fixed temporary name is never written through.
TEST(Files, AtomicWriteReplacesWithoutFollowingLinks) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("ruvictl-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ASSERT_TRUE(base::mkdirAll((dir / "a" / "b").string(), 0700));
    std::string f = (dir / "a" / "b" / "state.json").string();
    std::string victim = (dir / "victim").string(), other = (dir / "other").string();
    ASSERT_TRUE(base::writeFile(victim, "keep", 0644));
    ASSERT_TRUE(base::writeFile(other, "keep too", 0644));
    fs::create_symlink(victim, f);
    fs::create_symlink(other, f + ".tmp");

    ASSERT_TRUE(base::writeFileAtomic(f, "{}", 0640));
    EXPECT_FALSE(fs::is_symlink(f));
    EXPECT_EQ(*base::readFile(f), "{}");
    EXPECT_EQ(*base::fileMode(f), 0640u);
    EXPECT_EQ(*base::readFile(victim), "keep");
    EXPECT_EQ(*base::readFile(other), "keep too");
    ASSERT_TRUE(base::writeFileAtomic(f, "{\"a\":1}", 0600));
    EXPECT_EQ(*base::readFile(f), "{\"a\":1}");
    EXPECT_EQ(*base::fileMode(f), 0600u);
    // Nothing is left behind but the file (and the planted link).
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir / "a" / "b")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"state.json", "state.json.tmp"}));
    fs::remove_all(dir);
}

// A pending file bears its final name only once committed: until then the
// old file stays as it was, and a file dropped unfinished leaves nothing.
TEST(Files, PendingFileTakesItsNameOnlyWhenCommitted) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("ruvictl-pending-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ASSERT_TRUE(base::mkdirAll(dir.string(), 0700));
    std::string f = (dir / "data.csv").string();
    ASSERT_TRUE(base::writeFile(f, "old", 0600));
    auto names = [&] {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    {
        auto p = base::PendingFile::create(f, 0666);
        ASSERT_TRUE(p) << p.error().message();
        ASSERT_TRUE((*p)->write(std::string_view("half")));
        EXPECT_EQ(names().size(), 2u);
        EXPECT_TRUE((*p)->tempPath().starts_with(f + ".")) << (*p)->tempPath();
        EXPECT_TRUE((*p)->tempPath().ends_with(".tmp")) << (*p)->tempPath();
    }
    EXPECT_EQ(names(), std::vector<std::string>{"data.csv"});
    EXPECT_EQ(*base::readFile(f), "old");

    mode_t mask = ::umask(022);
    auto p = base::PendingFile::create(f, 0666);
    ::umask(mask);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->write(std::string_view("new ")));
    ASSERT_TRUE((*p)->write(std::string_view("bytes")));
    EXPECT_EQ(*base::readFile(f), "old");
    ASSERT_TRUE((*p)->commit());
    EXPECT_EQ(*base::readFile(f), "new bytes");
    EXPECT_EQ(*base::fileMode(f), 0644u);
    p->reset();
    EXPECT_EQ(names(), std::vector<std::string>{"data.csv"});

    // A missing folder is named by the final path.
    auto q = base::PendingFile::create((dir / "no" / "x").string(), 0666);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "open " + (dir / "no" / "x").string() + ": no such file or directory");
    fs::remove_all(dir);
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

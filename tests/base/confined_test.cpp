/*
 * Tests readConfined and ConfinedDir, which read names relative to a directory and refuse any
 * path, "..", absolute name or symlink that ends up outside it. Every case runs twice, chosen by
 * the test parameter passed to forceConfinedWalk, and builds a fresh tree with files beside lab
 * that must stay out of reach. Error messages are compared in full as "open", the joined path and
 * the reason.
 */
#include "base/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"

namespace fs = std::filesystem;

namespace {

// A directory `lab` beside a file and a directory that are not its own, run
// once through openat2 and once through the component walk.
class Confined : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Set before anything is opened; TearDown puts it back to false so that tests outside this
        // suite use the default.
        base::forceConfinedWalk(GetParam());
        // The pid and the parameter keep the two instantiations, and concurrent test processes, in
        // separate trees; remove_all clears whatever an earlier killed run left behind.
        root = fs::temp_directory_path() /
               ("ruvictl-confined-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
        fs::remove_all(root);
        fs::create_directories(root / "lab/sub/deeper");
        fs::create_directories(root / "outside");
        write(root / "secret.txt", "secret");
        write(root / "outside/secret.txt", "secret");
        write(root / "lab/a.txt", "a");
        write(root / "lab/sub/b.txt", "b");
        dir = (root / "lab").string();
    }
    void TearDown() override {
        base::forceConfinedWalk(false);
        fs::remove_all(root);
    }
    static void write(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
    std::string read(std::string_view name) {
        auto r = base::readConfined(dir, name);
        // The "ok: " prefix lets a success and an error message be compared as one string.
        return r ? "ok: " + *r : r.error().message();
    }

    fs::path root;
    std::string dir;
};

TEST_P(Confined, ReadsNamesInsideAndFollowsLinksThatStayInside) {
    fs::create_symlink("sub/b.txt", root / "lab/link.txt");
    fs::create_symlink("../a.txt", root / "lab/sub/up.txt");
    fs::create_symlink("sub", root / "lab/subdir");
    EXPECT_EQ(read("a.txt"), "ok: a");
    EXPECT_EQ(read("sub/b.txt"), "ok: b");
    // ".." is accepted as long as the path it reaches stays inside lab.
    EXPECT_EQ(read("sub/../a.txt"), "ok: a");
    EXPECT_EQ(read("./sub//b.txt"), "ok: b");
    EXPECT_EQ(read("link.txt"), "ok: b");
    EXPECT_EQ(read("sub/up.txt"), "ok: a");
    EXPECT_EQ(read("subdir/b.txt"), "ok: b");
    EXPECT_EQ(read("subdir/deeper/../b.txt"), "ok: b");
}

TEST_P(Confined, RefusesEveryWayOut) {
    fs::create_symlink(root / "secret.txt", root / "lab/abs.txt");
    fs::create_symlink("../secret.txt", root / "lab/rel.txt");
    fs::create_symlink("../../outside", root / "lab/sub/out");
    fs::create_symlink(root / "outside", root / "lab/absdir");
    fs::create_symlink("loop", root / "lab/loop");
    std::string escape = ": path leaves the directory";
    // For a relative escape the message names the resolved outside path, but for an absolute name
    // the message simply appends it to dir.
    EXPECT_EQ(read("../secret.txt"), "open " + (root / "secret.txt").string() + escape);
    EXPECT_EQ(read("sub/../../secret.txt"), "open " + (root / "secret.txt").string() + escape);
    EXPECT_EQ(read((root / "secret.txt").string()), "open " + dir + (root / "secret.txt").string() + escape);
    EXPECT_EQ(read("abs.txt"), "open " + dir + "/abs.txt" + escape);
    EXPECT_EQ(read("rel.txt"), "open " + dir + "/rel.txt" + escape);
    EXPECT_EQ(read("sub/out/secret.txt"), "open " + dir + "/sub/out/secret.txt" + escape);
    EXPECT_EQ(read("absdir/secret.txt"), "open " + dir + "/absdir/secret.txt" + escape);
    // A link that points to itself fails with the loop error rather than the escape error.
    EXPECT_EQ(read("loop"), "open " + dir + "/loop: too many levels of symbolic links");
    auto err = base::readConfined(dir, "rel.txt");
    ASSERT_FALSE(err);
    // A refused escape is not reported as a missing file, so callers can tell the two apart.
    EXPECT_FALSE(base::isNotExist(err.error()));
}

TEST_P(Confined, ErrorsNameTheJoinedPath) {
    EXPECT_EQ(read("missing.txt"), "open " + dir + "/missing.txt: no such file or directory");
    EXPECT_TRUE(base::isNotExist(base::readConfined(dir, "missing.txt").error()));
    EXPECT_EQ(read("a.txt/x"), "open " + dir + "/a.txt/x: not a directory");
    EXPECT_EQ(read("sub"), "open " + dir + "/sub: is a directory");
    // A base directory that does not exist is also reported under the joined path.
    EXPECT_EQ(base::readConfined(dir + "/nothing", "lab.md").error().message(),
              "open " + dir + "/nothing/lab.md: no such file or directory");
}

TEST_P(Confined, ListsADirectorySorted) {
    write(root / "lab/sub/a.txt", "");
    fs::create_symlink("deeper", root / "lab/sub/link");
    auto d = base::ConfinedDir::open(dir);
    ASSERT_TRUE(d);
    auto entries = d->readDir("sub");
    ASSERT_TRUE(entries) << entries.error().message();
    std::string got;
    // link points to a directory but is listed without "/", so the dir flag reflects the entry
    // itself and does not follow the link.
    for (const auto& e : *entries) got += e.name + (e.dir ? "/ " : " ");
    EXPECT_EQ(got, "a.txt b.txt deeper/ link ");
    fs::create_symlink("../outside", root / "lab/out");
    EXPECT_EQ(d->readDir("out").error().message(), "open " + dir + "/out: path leaves the directory");
    EXPECT_TRUE(base::isNotExist(d->readDir("none").error()));
}

// A handle on a subdirectory stays confined to it, and files opened through
// it can be refused when they are links.
TEST_P(Confined, SubdirectoryHandlesAndOpenFiles) {
    fs::create_symlink("b.txt", root / "lab/sub/link.txt");
    fs::create_symlink("../a.txt", root / "lab/sub/up.txt");
    ::mkfifo((root / "lab/sub/pipe").c_str(), 0600);
    auto d = base::ConfinedDir::open(dir);
    ASSERT_TRUE(d);
    auto sub = d->openDir("sub");
    ASSERT_TRUE(sub) << sub.error().message();
    EXPECT_EQ(sub->path(), dir + "/sub");
    // An empty name lists the directory the handle itself is on.
    auto entries = sub->readDir("");
    ASSERT_TRUE(entries);
    std::string got;
    // Symlinks and the pipe are neither regular nor dir, so they print as "?".
    for (const auto& e : *entries) got += e.name + (e.regular ? " " : e.dir ? "/ " : "? ");
    EXPECT_EQ(got, "b.txt deeper/ link.txt? pipe? up.txt? ");

    auto fd = sub->openRead("b.txt", O_NOFOLLOW);
    ASSERT_TRUE(fd) << fd.error().message();
    char c = 0;
    EXPECT_EQ(::read(*fd, &c, 1), 1);
    EXPECT_EQ(c, 'b');
    ::close(*fd);
    // up.txt resolves to lab/a.txt, which is inside lab but outside sub, so it is refused: a
    // subdirectory handle is confined to that subdirectory.
    EXPECT_EQ(sub->openRead("up.txt").error().message(), "open " + dir + "/sub/up.txt: path leaves the directory");
    auto link = sub->openRead("link.txt", O_NOFOLLOW);
    ASSERT_FALSE(link);
    // With O_NOFOLLOW, a final symlink fails as a SysError carrying ELOOP.
    EXPECT_EQ(link.error().find<base::SysError>()->err, ELOOP);
    // A pipe opens at once without a writer when asked not to block.
    fd = sub->openRead("pipe", O_NONBLOCK);
    ASSERT_TRUE(fd) << fd.error().message();
    ::close(*fd);
    EXPECT_TRUE(base::isNotExist(d->openDir("none").error()));
    EXPECT_EQ(d->openDir("a.txt").error().message(), "open " + dir + "/a.txt: not a directory");
}

// Suffixes the test names with Kernel or Walk by parameter.
INSTANTIATE_TEST_SUITE_P(Resolution, Confined, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Kernel"; });

}  // namespace

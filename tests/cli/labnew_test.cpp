// `lab new`, `lab script new` and `lab reference` run as an author runs
// them: no credential, files written beside the author's work, and a
// refusal rather than an overwrite.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/labnew.h"
#include "docs/docs.h"
#include "labsdk/tasks/tasks.h"
#include "support/ruvictl_test.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

class LabNew : public testsupport::RuvictlTest {
protected:
    LabNew() : RuvictlTest("work") {}
    // With no umask the modes the program asks for are the modes on disk.
    void SetUp() override { savedMask = ::umask(0); }
    void TearDown() override { ::umask(savedMask); }

    std::string at(const std::string& rel) const { return home.join("work/" + rel); }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    mode_t savedMask = 022;
};

TEST_F(LabNew, WritesALabThatValidates) {
    auto r = ruvictl({"lab", "new", "demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote demo/lab.md and demo/static/\nvalidate it: ruvictl lab validate -f demo/lab.md\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read(at("demo/lab.md")), docs::LabDocument("demo"));
    EXPECT_EQ(read(at("demo/static/.gitkeep")), "");
    EXPECT_EQ(modeOf(at("demo")), 0750u);
    EXPECT_EQ(modeOf(at("demo/static")), 0750u);
    EXPECT_EQ(modeOf(at("demo/lab.md")), 0600u);
    EXPECT_EQ(modeOf(at("demo/static/.gitkeep")), 0600u);

    auto v = ruvictl({"lab", "validate", "-f", "demo/lab.md"});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.err, "");
    // The ok line, the overview's size and nothing else: no notices.
    ASSERT_TRUE(v.out.starts_with("ok: demo (1 machine(s), 1 task(s), ttl 1h0m0s)\noverview: ")) << v.out;
    EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 2) << v.out;

    // -d names the directory, made with its parents; the paths printed are
    // cleaned, and the slug still fills the document.
    r = ruvictl({"lab", "new", "other", "-d", "./labs//two/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "wrote labs/two/lab.md and labs/two/static/\n"
              "validate it: ruvictl lab validate -f labs/two/lab.md\n");
    EXPECT_EQ(modeOf(at("labs")), 0750u);
    EXPECT_EQ(read(at("labs/two/lab.md")), docs::LabDocument("other"));
}

TEST_F(LabNew, RefusesToOverwrite) {
    ASSERT_EQ(ruvictl({"lab", "new", "demo"}).status, 0);
    write("work/demo/lab.md", "mine");
    // lab.md is named first, and nothing is touched.
    expectRefusal(ruvictl({"lab", "new", "demo"}), "lab.md already exists in demo");
    EXPECT_EQ(read(at("demo/lab.md")), "mine");

    // A folder holding static/ but no lab.md: static is named, no lab.md
    // is written.
    fs::create_directories(at("here/static"));
    expectRefusal(ruvictlIn("work/here", {"lab", "new", "demo", "-d", "."}), "static already exists in .");
    EXPECT_FALSE(fs::exists(at("here/lab.md")));

    // A dangling link counts as there: nothing is written through it.
    fs::create_directories(at("linked"));
    fs::create_symlink(home.join("elsewhere.md"), at("linked/lab.md"));
    expectRefusal(ruvictl({"lab", "new", "x", "-d", "linked"}), "lab.md already exists in linked");
    EXPECT_FALSE(fs::exists(home.join("elsewhere.md")));

    // File-system errors come through unchanged.
    write("work/plain", "a file");
    expectRefusal(ruvictl({"lab", "new", "plain"}), "mkdir plain: not a directory");

    expectRefusal(ruvictl({"lab", "new"}), "accepts 1 arg(s), received 0");
    expectRefusal(ruvictl({"lab", "new", "a", "b"}), "accepts 1 arg(s), received 2");
}

TEST(InitScriptFile, Names) {
    struct Case {
        std::string name, file;
    };
    for (const auto& c : std::vector<Case>{
             {"10_flag", "init_10_flag.sh"},
             {"init_10_flag", "init_10_flag.sh"},
             {"init_10_flag.sh", "init_10_flag.sh"},
             {"10_flag.py", "init_10_flag.py"},
             {"init_init_x", "init_init_x.sh"},  // one prefix removed, not two
             {"init", "init_init.sh"},
             {"init_", "init_.sh"},
             {"a.b/c", "init_a.b/c.sh"},  // only the last element's dot counts
             {"a.b\\c", "init_a.b\\c.sh"},
             {"a/b.c", "init_a/b.c"},
         })
        EXPECT_EQ(cli::initScriptFile(c.name), c.file) << c.name;
}

TEST_F(LabNew, ScriptNewWritesTheTemplateForOneMachine) {
    auto r = ruvictl({"lab", "script", "new", "10_flag", "--machine", "box"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "wrote scripts/init_10_flag.sh\n"
              "fill in main, then validate the lab: ruvictl lab validate -f lab.md\n");
    std::string body = read(at("scripts/init_10_flag.sh"));
    std::string want(docs::InitScriptTemplate());
    want.replace(want.find("# machine: <machine>"), 20, "# machine: box");
    EXPECT_EQ(body, want);
    auto header = tasks::ParseInitHeader(body);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->machine, "box");
    EXPECT_EQ(header->timeout, 60);
    EXPECT_EQ(modeOf(at("scripts")), 0750u);
    EXPECT_EQ(modeOf(at("scripts/init_10_flag.sh")), 0755u);

    // The same file under any spelling of its name is never overwritten.
    for (std::string name : {"10_flag", "init_10_flag", "init_10_flag.sh"})
        expectRefusal(ruvictl({"lab", "script", "new", name, "-m", "other"}),
                      "scripts/init_10_flag.sh already exists in .");
    EXPECT_EQ(read(at("scripts/init_10_flag.sh")), want);

    // -d names the lab's directory; the machine need not be one of the lab's.
    r = ruvictl({"lab", "script", "new", "seed.py", "-m", "nowhere", "-d", "demo/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "wrote demo/scripts/init_seed.py\n"
              "fill in main, then validate the lab: ruvictl lab validate -f demo/lab.md\n");
}

TEST_F(LabNew, ScriptNewRefusalsWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{"my flag", "-m", "box"},
              "tasks: init script name \"init_my flag.sh\" must match ^init_[A-Za-z0-9_.-]{1,59}$"},
             {{"../escape", "-m", "box"},
              "tasks: init script name \"init_../escape.sh\" must match ^init_[A-Za-z0-9_.-]{1,59}$"},
             {{"x", "-m", "a,b"}, "--machine must name one machine, got \"a,b\""},
             {{"x", "-m", "a b"}, "--machine must name one machine, got \"a b\""},
             {{"x", "-m", ""}, "--machine must name one machine, got \"\""},
             {{"x", "-m", " box"}, "--machine must name one machine, got \" box\""},
             {{"x", "-m", "box\n# machine: db"}, "--machine must name one machine, got \"box\\n# machine: db\""},
             {{"x"}, "required flag(s) \"machine\" not set"},
             {{"x", "y", "-m", "box"}, "accepts 1 arg(s), received 2"},
         }) {
        std::vector<std::string> args = {"lab", "script", "new"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expectRefusal(ruvictl(args), c.message);
        EXPECT_FALSE(fs::exists(at("scripts"))) << c.message;
        EXPECT_FALSE(fs::exists(home.join("escape.sh")));
    }
}

TEST_F(LabNew, ReferencePrintsTheGuide) {
    auto r = ruvictl({"lab", "reference"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, docs::Authoring());
    EXPECT_EQ(r.err, "");
    expectRefusal(ruvictl({"lab", "reference", "extra"}), "unknown command \"extra\" for \"ruvictl lab reference\"");

    // A guide that could not be written all out is a failure, not a success.
    testsupport::RunRequest req;
    req.args = {"-c", std::string("exec \"$0\" lab reference >/dev/full"), RUVICTL_BINARY};
    req.env = {{"HOME", home.path()}, {"RUVI_NO_UPDATE", "1"}};
    auto full = testsupport::run("/bin/sh", req);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "write /dev/stdout: no space left on device\n");
}

}  // namespace

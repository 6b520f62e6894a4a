// The lab template, the guide's example lab and every refusal of the guide,
// fed to the built program's `lab validate`: the guide must say what the
// validator does. Skipped while the program has no `lab validate`.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/process.h"
#include "docs/docs.h"
#include "refusal_cases.h"

namespace {

namespace fs = std::filesystem;

class LabValidate : public ::testing::Test {
protected:
    void SetUp() override {
        if (!available()) GTEST_SKIP() << "this ruvictl has no lab validate yet";
        root = fs::temp_directory_path() / ("ruvictl-validate-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "config");
    }
    void TearDown() override {
        if (!root.empty()) fs::remove_all(root);
    }

    static base::ProcessOutput ruvictl(const fs::path& cwd, std::vector<std::string> args) {
        args.insert(args.begin(), RUVICTL_BINARY);
        std::vector<std::string> env = {"HOME=" + cwd.string(), "XDG_CONFIG_HOME=" + (cwd / "config").string(),
                                        "RUVI_NO_UPDATE=1", "PATH=/usr/bin:/bin"};
        base::ProcessRequest req{.argv = args,
                               .env = env,
                               .dir = cwd.string(),
                               .in = base::Stdio::Null,
                               .out = base::Stdio::Pipe,
                               .err = base::Stdio::Pipe};
        auto out = base::runProcess(base::Context::background(), req);
        EXPECT_TRUE(out.has_value());
        return out ? *out : base::ProcessOutput{};
    }
    static bool available() {
        static bool yes = [] {
            auto out = ruvictl(fs::temp_directory_path(), {"lab", "validate", "--help"});
            return out.status.code == 0 && out.out.find("Validate a lab manifest locally") != std::string::npos;
        }();
        return yes;
    }
    // Validates `root`/`sub`/demo from `root`/`sub`, as an author would.
    base::ProcessOutput validate(const fs::path& where) {
        return ruvictl(where, {"lab", "validate", "-f", "demo/lab.md"});
    }

    static void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    fs::path root;
};

TEST_F(LabValidate, LabTemplateValidatesWithoutNotices) {
    std::string doc = docs::LabDocument("demo");
    write(root / "demo/lab.md", doc);
    write(root / "demo/static/.gitkeep", "");
    auto out = validate(root);
    ASSERT_EQ(out.status.code, 0) << out.err;
    // The overview is the text between the front matter and the first block.
    auto body = doc.substr(doc.find("\n---\n") + 5);
    auto overview = body.substr(0, body.find("\n\n::task")) + "\n";
    EXPECT_EQ(out.out,
              "ok: demo (1 machine(s), 1 task(s), ttl 1h0m0s)\n"
              "overview: " +
                  std::to_string(overview.size()) + " bytes\n");
    EXPECT_EQ(out.err, "");
}

TEST_F(LabValidate, GuideExampleLabValidatesAsShown) {
    auto example = docstest::guideExample(docs::Authoring());
    write(root / "demo/lab.md", example.document);
    auto out = validate(root);
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, example.report);
    EXPECT_EQ(out.err, "");
}

TEST_F(LabValidate, EveryRefusalInTheGuideIsWhatTheValidatorSays) {
    auto all = docstest::loadRefusals(docstest::sourcePath("docs/refusals.yaml"));
    for (size_t i = 0; i < all.cases.size(); ++i) {
        const auto& c = all.cases[i];
        SCOPED_TRACE(c.name);
        auto where = root / std::to_string(i);
        docstest::writeCase(all, c, where / "demo");
        auto out = validate(where);
        EXPECT_EQ(out.status.code, 1);
        EXPECT_EQ(out.err, c.message + "\n");
        EXPECT_EQ(out.out, "");
    }
}

}  // namespace

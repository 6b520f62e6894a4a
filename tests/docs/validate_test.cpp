// The lab template, the guide's example lab and every refusal of the guide,
// fed to the built program's `lab validate`: the guide must say what the
// validator does.
#include <gtest/gtest.h>

#include <filesystem>

#include "docs/docs.h"
#include "refusal_cases.h"
#include "support/ruvictl_test.h"

namespace {

class LabValidate : public testsupport::RuvictlTest {
protected:
    // Validates <where>/demo from <where> (relative to the home), as an
    // author would.
    testsupport::RunResult validate(const std::string& where) {
        return ruvictlIn(where, {"lab", "validate", "-f", "demo/lab.md"});
    }
};

TEST_F(LabValidate, LabTemplateValidatesWithoutNotices) {
    std::string doc = docs::LabDocument("demo");
    write("demo/lab.md", doc);
    write("demo/static/.gitkeep", "");
    auto out = validate("");
    ASSERT_EQ(out.status, 0) << out.err;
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
    auto example = testdocs::guideExample(docs::Authoring());
    write("demo/lab.md", example.document);
    auto out = validate("");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, example.report);
    EXPECT_EQ(out.err, "");
}

TEST_F(LabValidate, EveryRefusalInTheGuideIsWhatTheValidatorSays) {
    auto all = testdocs::loadRefusals(testdocs::sourcePath("docs/refusals.yaml"));
    for (size_t i = 0; i < all.cases.size(); ++i) {
        const auto& c = all.cases[i];
        SCOPED_TRACE(c.name);
        auto where = std::to_string(i);
        testdocs::writeCase(all, c, std::filesystem::path(home.join(where)) / "demo");
        auto out = validate(where);
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.err, c.message + "\n");
        EXPECT_EQ(out.out, "");
    }
}

}  // namespace

// The guide's structure, and its refusal table against the companion file of
// cases that a test feeds to the validator.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <set>
#include <sstream>

#include "docs/docs.h"
#include "refusal_cases.h"

namespace {

namespace fs = std::filesystem;

// Checks the guide's title line and its second-level headings in order, skipping any ## line
// inside a fenced code block.
TEST(Guide, SectionsInOrder) {
    std::istringstream in{std::string(docs::Authoring())};
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "# How to write a lab");
    std::vector<std::string> sections;
    bool fenced = false;
    while (std::getline(in, line)) {
        // A line starting with ``` opens or closes a fence, so headings shown inside code examples
        // are not taken as sections.
        if (line.starts_with("```")) fenced = !fenced;
        if (!fenced && line.starts_with("## ")) sections.push_back(line.substr(3));
    }
    const std::vector<std::string> want = {
        "What a lab directory holds",
        "The front matter",
        "The block grammar",
        "Image tags",
        "Machine names",
        "The main machine and save",
        "Hidden machines",
        "Publishing ports and the desktop",
        "Pictures, links and code",
        "Writing a lesson",
        "Courses and playgrounds",
        "Limits",
        "A whole example lab",
        "Init scripts",
        "Building your organisation's own image",
        "The card line",
        "Every refusal",
        "The commands: lab new, lab validate and lab push",
    };
    EXPECT_EQ(sections, want);
}

// Compares the guide's refusal table with the cases in refusals.yaml one by one, in order, by name
// and message.
TEST(Guide, RefusalTableIsTheCaseFile) {
    auto cases = testdocs::loadRefusals(testdocs::sourcePath("docs/refusals.yaml")).cases;
    auto rows = testdocs::guideTable(docs::Authoring(), "## Every refusal");
    ASSERT_FALSE(rows.empty());
    // Looping to the longer of the two lists reports an extra row or case by name instead of
    // ignoring it. Each ASSERT stops the test before indexing past the shorter list.
    for (size_t i = 0; i < std::max(rows.size(), cases.size()); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        ASSERT_LT(i, rows.size()) << "missing in the guide: " << cases[i].name;
        ASSERT_LT(i, cases.size()) << "missing in refusals.yaml: " << rows[i].name;
        EXPECT_EQ(rows[i].name, cases[i].name);
        EXPECT_EQ(rows[i].message, cases[i].message);
    }
}

// Writes every case as a lab directory under a per-process temporary root. Each message must be
// drawn by one case only, and no written file may keep an unexpanded [[ repetition.
TEST(Guide, EveryRefusalCaseBuildsALab) {
    auto all = testdocs::loadRefusals(testdocs::sourcePath("docs/refusals.yaml"));
    auto root = fs::temp_directory_path() / ("ruvictl-cases-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run with the same process id.
    fs::remove_all(root);
    std::set<std::string> messages;
    for (size_t i = 0; i < all.cases.size(); ++i) {
        const auto& c = all.cases[i];
        SCOPED_TRACE(c.name);
        // insert reports false in second when the message was already seen.
        EXPECT_TRUE(messages.insert(c.message).second) << "two cases draw " << c.message;
        auto dir = root / std::to_string(i) / "demo";
        ASSERT_NO_THROW(testdocs::writeCase(all, c, dir));
        // A case must write lab.md or lab.yaml, unless its message begins with "open ", in which
        // case neither is required.
        EXPECT_TRUE(fs::exists(dir / "lab.md") || fs::exists(dir / "lab.yaml") || c.message.starts_with("open "));
        for (auto& f : fs::recursive_directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            auto text = testdocs::readText(f.path());
            EXPECT_EQ(text.find("[["), std::string::npos) << f.path() << " keeps a repetition";
        }
    }
    fs::remove_all(root);
}

// The guide's example lab must run from front matter to a closing :: line, and its report must
// begin with the ok line for nginx-first-site.
TEST(Guide, ExampleLabIsAWholeDocument) {
    auto example = testdocs::guideExample(docs::Authoring());
    EXPECT_TRUE(example.document.starts_with("---\nkind: Lab\nslug: nginx-first-site\n"))
        << example.document.substr(0, 60);
    EXPECT_TRUE(example.document.ends_with("\n::\n"));
    EXPECT_TRUE(example.report.starts_with("ok: nginx-first-site (2 machine(s), 3 task(s), ttl 1h30m0s)\n"))
        << example.report;
}

// Worked examples: 3*x%i, gives x1,x2,x3, with %i counting from 1. A single [ or ] beside the
// markers stays as text. A count of 0 yields nothing, and a [[ without a closing ]] is left as
// written.
TEST(Guide, RepetitionsExpand) {
    EXPECT_EQ(testdocs::expandRepeats("a[[3*x%i,]]b"), "ax1,x2,x3,b");
    EXPECT_EQ(testdocs::expandRepeats("[[[2*{n: %i}, ]]]"), "[{n: 1}, {n: 2}, ]");
    EXPECT_EQ(testdocs::expandRepeats("[[0*x]]"), "");
    EXPECT_EQ(testdocs::expandRepeats("no [[ repeat"), "no [[ repeat");
}

}  // namespace

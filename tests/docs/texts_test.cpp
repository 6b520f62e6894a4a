// The embedded texts are the files of docs/, byte for byte, and the lab
// template's slug placeholder is filled by plain substitution.
#include <gtest/gtest.h>

#include "docs/docs.h"
#include "refusal_cases.h"

namespace {

using testdocs::readText;
using testdocs::sourcePath;

TEST(DocsTexts, EmbeddedTextsAreTheFiles) {
    EXPECT_EQ(docs::Authoring(), readText(sourcePath("docs/authoring.md")));
    EXPECT_EQ(docs::LabTemplate(), readText(sourcePath("docs/lab-template.md")));
    EXPECT_EQ(docs::InitScriptTemplate(), readText(sourcePath("docs/init-script-template.sh")));
}

TEST(DocsTexts, LabDocumentFillsTheSlugOnce) {
    std::string_view tmpl = docs::LabTemplate();
    ASSERT_EQ(tmpl.find("{{slug}}"), tmpl.rfind("{{slug}}")) << "one placeholder";
    ASSERT_NE(tmpl.find("\nslug: {{slug}}\n"), std::string_view::npos);

    std::string doc = docs::LabDocument("demo");
    EXPECT_NE(doc.find("\nslug: demo\n"), std::string::npos);
    EXPECT_EQ(doc.find("{{"), std::string::npos);
    EXPECT_EQ(doc.size(), tmpl.size() - 8 + 4);

    // A slug holding the token itself is written as given, not expanded again.
    EXPECT_EQ(docs::LabDocument("{{slug}}"), tmpl);
}

TEST(DocsTexts, InitScriptTemplateHeader) {
    std::string_view s = docs::InitScriptTemplate();
    EXPECT_TRUE(s.starts_with("#!/usr/bin/env bash\n# machine: <machine>\n# timeout: 60\n")) << s.substr(0, 80);
    EXPECT_TRUE(s.ends_with("\nmain \"$@\"\n"));
}

}  // namespace

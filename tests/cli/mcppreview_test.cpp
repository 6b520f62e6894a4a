// withSlug, the rewrite that turns a lab into its preview copy: only the
// slug line the manifest is read from may change, and a copy that would
// still carry the lab's own slug is never made (it would replace the lab).
// The preview tools themselves run through a real MCP client in
// tests/mcp/preview_test.cpp.
#include <gtest/gtest.h>

#include "cli/mcp.h"

namespace {

const std::string kMachines =
    "machines:\n  - name: box\n    image: base:6.1.167\n    resources: {cpus: 1, mem: 512MiB}\n";
const std::string kPreview = "preview-0123456789ab";
const std::string kNoSlug = "the lab manifest has no slug: line";

TEST(WithSlug, RewritesOnlyTheManifestsSlugLine) {
    struct Case {
        const char* what;
        std::string source;
        std::string want;  // empty: refused with kNoSlug
    };
    std::vector<Case> cases = {
        {"lab.md: the front matter's line, the body as it was",
         "---\nkind: Lab\nslug: demo # its name\ntitle: Demo\n" + kMachines + "---\nslug: in the body\n",
         "---\nkind: Lab\nslug: " + kPreview + "\ntitle: Demo\n" + kMachines + "---\nslug: in the body\n"},
        {"lab.yaml: the whole file is the manifest", "kind: Lab\ntitle: Demo\nslug: demo\n" + kMachines,
         "kind: Lab\ntitle: Demo\nslug: " + kPreview + "\n" + kMachines},
        // The key written another way: the only line beginning with slug:
        // is the student's text, and the copy would keep the lab's slug.
        {"a quoted key, and a slug: line in the body",
         "---\nkind: Lab\n\"slug\": demo\ntitle: Demo\n" + kMachines + "---\nslug: demo\n", ""},
        {"no slug line at all", "---\nkind: Lab\n  slug: demo\n---\nbody\n", ""},
        // The first slug: line is the middle of the title's text.
        {"a slug: line inside another key's text",
         "---\nkind: Lab\ntitle: \"Demo\nslug: x\n\"\nslug: demo\n" + kMachines + "---\nbody\n", ""},
    };
    for (const auto& c : cases) {
        auto got = cli::mcpTools::withSlug(c.source, kPreview);
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.what << ": " << *got;
            EXPECT_EQ(got.error().message(), kNoSlug) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.what;
        }
    }
}

}  // namespace

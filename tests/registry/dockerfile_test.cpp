/*
 * Checks fromRefs, which scans Dockerfile text for the images its stages start from. The FROM
 * keyword and stage names match in any case. scratch and names of earlier stages are dropped,
 * repeats stay, and options such as --platform are skipped. Variables come back unexpanded, and
 * CRLF, tabs and a missing final line feed are accepted. A second test passes a line of exactly
 * kMaxDockerfileLine bytes and refuses one a byte longer, naming its line.
 */
#include <gtest/gtest.h>

#include "registry/dockerfile.h"

namespace registry {
namespace {

using Refs = std::vector<std::string>;

TEST(FromRefs, CollectsTheImagesStagesStartFrom) {
    struct Case {
        const char* name;
        std::string dockerfile;
        // Image references in the order their FROM lines appear; "FROMX" is no FROM, and a bare
        // "FROM as" names an image called "as".
        Refs want;
    } cases[] = {
        {"platform option, stage name, later stage",
         "# syntax=docker/dockerfile:1\n"
         "FROM --platform=linux/amd64 reg.example/mervald/ruvi-labs/ubuntu:24.04 AS base\n"
         "RUN apt-get update\n"
         "FROM base\n",
         {"reg.example/mervald/ruvi-labs/ubuntu:24.04"}},
        {"scratch and stage names in any case",
         "from scratch\nFROM debian:12 as Build\nfRoM BUILD AS final\nFROM build\n",
         {"debian:12"}},
        {"the same base twice", "FROM a/b:1 AS one\nFROM a/b:1 AS two\n", {"a/b:1", "a/b:1"}},
        {"white space, CRLF, no final line feed", "  FROM\ta/b:1  \r\n\tFROM   c/d", {"a/b:1", "c/d"}},
        {"a variable is kept as written", "ARG BASE=x\nFROM ${BASE}\n", {"${BASE}"}},
        {"FROM alone, or only options", "FROM\nFROM --platform=linux/amd64\nFROMX a/b\n", {}},
        {"AS without a name adds no stage", "FROM a/b AS\nFROM as\n", {"a/b", "as"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refs = fromRefs(c.dockerfile);
        ASSERT_TRUE(refs) << refs.error().message();
        EXPECT_EQ(*refs, c.want);
    }
}

// A long line must not end the scan early: the FROM below it would get no
// build context.
TEST(FromRefs, RefusesALineOverTheLimit) {
    // "RUN echo " is 9 bytes, so the x's bring the line to exactly the limit; its line feed is not
    // counted.
    std::string atLimit = "RUN echo " + std::string(kMaxDockerfileLine - 9, 'x');
    ASSERT_EQ(atLimit.size(), kMaxDockerfileLine);
    auto ok = fromRefs("FROM a/b\n" + atLimit + "\nFROM c/d\n");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, (Refs{"a/b", "c/d"}));

    // One more x puts the second line one byte over; the whole call fails rather than returning
    // the FROM lines around it.
    auto long1 = fromRefs("FROM a/b\n" + atLimit + "x\nFROM c/d\n");
    ASSERT_FALSE(long1);
    EXPECT_EQ(long1.error().message(), "line 2 is longer than 65536 bytes");
}

}  // namespace
}  // namespace registry

/*
 * Checks lexical path folding and the join, directory and base-name helpers against fixed cases,
 * with no file system access.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, FoldsLikeALexicalClean) {
    // A ".." at the root is dropped (/../a is /a) but kept at the front of a relative path, and
    // "..b" is an ordinary name.
    std::pair<const char*, const char*> cases[] = {
        {"", "."},           {".", "."},          {"./", "."},           {"a/", "a"},
        {"a//b", "a/b"},     {"./a/./b/", "a/b"}, {"a/../b", "b"},       {"a/../../b", "../b"},
        {"../../a", "../../a"}, {"/../a", "/a"},  {"/a/b/..", "/a"},     {"a/b/../..", "."},
        {"//a", "/a"},       {"..", ".."},        {"a/..b", "a/..b"},    {"a/../..", ".."},
        {"a/./b/..", "a"},   {"/", "/"},          {"x/..", "."},         {"../a/../..", "../.."},
    };
    for (auto [in, want] : cases) EXPECT_EQ(base::cleanPath(in), want) << in;
}

TEST(PathParts, JoinDirBase) {
    EXPECT_EQ(base::joinPath(".", "lab.yaml"), "lab.yaml");
    // An absolute second part is joined under the first, and the result is cleaned, so a/b plus
    // ../../../c climbs out to ../c.
    EXPECT_EQ(base::joinPath("demo", "/etc/passwd"), "demo/etc/passwd");
    EXPECT_EQ(base::joinPath("a/b", "../../../c"), "../c");
    EXPECT_EQ(base::joinPath("", "a/"), "a");
    EXPECT_EQ(base::joinPath("/home/x", ""), "/home/x");
    EXPECT_EQ(base::dirName("a/b/c"), "a/b");
    EXPECT_EQ(base::dirName("c"), ".");
    EXPECT_EQ(base::dirName("/c"), "/");
    EXPECT_EQ(base::dirName("a//b/"), "a/b");
    EXPECT_EQ(base::baseName("a/b/"), "b");
    // An empty name gives "." and a name of only slashes gives "/".
    EXPECT_EQ(base::baseName(""), ".");
    EXPECT_EQ(base::baseName("///"), "/");
    EXPECT_EQ(base::baseName("name"), "name");
}

}  // namespace

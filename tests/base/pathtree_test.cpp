#include "base/pathtree.h"

#include <gtest/gtest.h>

// Relative and absolute names have roots of their own; a node is made once
// with its ancestors and found element by element.
TEST(PathTree, MakesAndFindsNodesElementByElement) {
    base::PathTree<int> t;
    auto abc = t.make("a/b/c");
    t[abc] = 3;
    EXPECT_EQ(t.make("a/b/c"), abc);
    auto a = t.find(t.kDot, "a");
    ASSERT_TRUE(a);
    auto b = t.find(*a, "b");
    ASSERT_TRUE(b);
    EXPECT_EQ(t.find(*b, "c"), abc);
    EXPECT_EQ(t[*b], 0);
    EXPECT_FALSE(t.find(t.kSlash, "a"));
    EXPECT_NE(t.make("/a/b/c"), abc);
    EXPECT_EQ(t.make("."), t.kDot);
    EXPECT_EQ(t.make("/"), t.kSlash);

    std::vector<std::pair<std::string, bool>> seen;
    base::PathTree<int>::forEachElement("/x/yy/z", [&](std::string_view e, bool last) { seen.emplace_back(e, last); });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"x", false}, {"yy", false}, {"z", true}}));
    seen.clear();
    base::PathTree<int>::forEachElement(".", [&](std::string_view e, bool last) { seen.emplace_back(e, last); });
    EXPECT_TRUE(seen.empty());
}

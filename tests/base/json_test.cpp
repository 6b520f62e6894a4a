/*
 * Checks encodeJSON's escaping, indentation, key order and number format, and how decodeJSON and
 * decodeFirstJSON treat text after the value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

using base::Json;

TEST(JSON, EscapesLikeThePlatform) {
    Json v = "a<b>&c\xe2\x80\xa8\xe2\x80\xa9\"\\\n\t\x01\x7f\xff";
    EXPECT_EQ(base::encodeJSON(v), "\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\\\"\\\\\\n\\t\\u0001\x7f\\ufffd\"");
}

TEST(JSON, IndentsAndKeepsKeyOrder) {
    Json v = Json::object();
    // Keys come out in insertion order, z before a, and empty arrays and objects stay on one line
    // even when indented.
    v["z"] = 1;
    v["a"] = Json::array({true, nullptr, "x"});
    v["e"] = Json::array();
    v["o"] = Json::object();
    EXPECT_EQ(base::encodeJSON(v, true),
              "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
    EXPECT_EQ(base::encodeJSON(v), "{\"z\":1,\"a\":[true,null,\"x\"],\"e\":[],\"o\":{}}");
}

TEST(JSON, NumbersInShortestForm) {
    struct {
        double in;
        const char* want;
    } cases[] = {{1.0, "1"}, {2.5, "2.5"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {-0.000001, "-0.000001"},
                 {123456789.0, "123456789"}};
    for (const auto& c : cases) EXPECT_EQ(base::encodeJSON(Json(c.in)), c.want);
    EXPECT_EQ(base::encodeJSON(Json(std::int64_t{-42})), "-42");
}

TEST(JSON, DecodesTheFirstValue) {
    // decodeFirstJSON stops after the first value and ignores what follows, which decodeJSON
    // rejects.
    auto v = base::decodeFirstJSON("{\"a\":1} trailing");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 1);
    EXPECT_FALSE(base::decodeJSON("{\"a\":1} trailing"));
    EXPECT_FALSE(base::decodeFirstJSON("<html>"));
}

/*
 * Tests decodeYAML. It fills a record from the first YAML document through the same fields() tuple
 * as JSON, or through yamlFields() when the type declares one. A scalar's YAML tag decides which
 * members it may fill, though any scalar may fill a string member. Unknown keys, repeated keys,
 * wrong kinds and out-of-range values are refused with a line number. Syntax errors come back as a
 * YamlError of kind kSyntax.
 */
#include "base/yamlrecord.h"

#include <gtest/gtest.h>

namespace {

struct Port {
    std::int64_t Number = 0;
    bool Open = false;
    static constexpr auto fields() {
        return std::tuple{base::field("number", &Port::Number), base::field("open", &Port::Open)};
    }
};

// One member of each kind decodeYAML fills: text, a 32-bit integer, a float, an optional bool, a
// nullable list, and a vector and a map of records.
struct Host {
    std::string Name;
    std::int32_t Small = 0;
    double Weight = 0;
    std::optional<bool> Saved;
    base::List<std::string> Tags;
    std::vector<Port> Ports;
    std::map<std::string, Port> Named;
    static constexpr auto fields() {
        return std::tuple{base::field("name", &Host::Name),     base::field("small", &Host::Small),
                          base::field("weight", &Host::Weight), base::field("saved", &Host::Saved),
                          base::field("tags", &Host::Tags),     base::field("ports", &Host::Ports),
                          base::field("named", &Host::Named)};
    }
};

// JSON keys differ from YAML keys: the YAML declaration wins.
struct Renamed {
    std::string Value;
    static constexpr auto fields() { return std::tuple{base::field("json_value", &Renamed::Value)}; }
    static constexpr auto yamlFields() { return std::tuple{base::field("value", &Renamed::Value)}; }
};

// Decodes into a fresh Host and returns "ok" or the error message, so each refusal row compares
// one string.
std::string refusal(std::string_view text) {
    Host h;
    auto st = base::decodeYAML(text, h);
    return st ? "ok" : st.error().message();
}

}  // namespace

TEST(YamlRecord, DecodesEveryKind) {
    // Integers accept YAML 1.1 forms: -0x10 is -16 and 0o17 is 15. yes reads as true, and an empty
    // string is a valid map key.
    Host h;
    ASSERT_TRUE(base::decodeYAML(R"(
name: 5
small: -0x10
weight: 2.5
saved: false
tags: []
ports:
  - {number: 22, open: yes}
  - number: 0o17
named:
  web: {number: 80, open: true}
  "": {number: 1}
)",
                                 h));
    EXPECT_EQ(h.Name, "5");  // any scalar reads as text
    EXPECT_EQ(h.Small, -16);
    EXPECT_EQ(h.Weight, 2.5);
    ASSERT_TRUE(h.Saved.has_value());
    EXPECT_FALSE(*h.Saved);
    EXPECT_FALSE(h.Tags.isNull());
    EXPECT_TRUE(h.Tags.empty());
    ASSERT_EQ(h.Ports.size(), 2u);
    EXPECT_EQ(h.Ports[0].Number, 22);
    EXPECT_TRUE(h.Ports[0].Open);
    EXPECT_EQ(h.Ports[1].Number, 15);
    ASSERT_EQ(h.Named.size(), 2u);
    EXPECT_EQ(h.Named["web"].Number, 80);
    EXPECT_EQ(h.Named[""].Number, 1);
}

TEST(YamlRecord, AbsentAndNullStayApartFromEmpty) {
    Host h;
    // saved: ~ leaves the optional empty, and a bare tags: leaves the list null, unlike tags: []
    // above. A document holding only a comment, or no text at all, is accepted.
    ASSERT_TRUE(base::decodeYAML("name: x\nsaved: ~\ntags:\n", h));
    EXPECT_FALSE(h.Saved.has_value());
    EXPECT_TRUE(h.Tags.isNull());

    Host none;
    ASSERT_TRUE(base::decodeYAML("# only a comment\n", none));
    EXPECT_EQ(none.Name, "");
    ASSERT_TRUE(base::decodeYAML("", none));
}

TEST(YamlRecord, AliasesReadTheAnchoredValue) {
    Host h;
    // Each alias reads the anchored mapping again, so Ports[1] and Named["x"] both get number 8.
    // An anchor on a scalar is accepted too.
    ASSERT_TRUE(base::decodeYAML("ports:\n  - &p {number: 8}\n  - *p\nname: &n web\nnamed: {x: *p}\n", h));
    ASSERT_EQ(h.Ports.size(), 2u);
    EXPECT_EQ(h.Ports[1].Number, 8);
    EXPECT_EQ(h.Named["x"].Number, 8);
}

TEST(YamlRecord, OnlyTheFirstDocumentIsRead) {
    Host h;
    // The second document is never decoded, so its unclosed bracket raises no error.
    ASSERT_TRUE(base::decodeYAML("name: a\n---\nname: [broken\n", h));
    EXPECT_EQ(h.Name, "a");
}

// Messages take the form line N: cannot unmarshal, then the tag with the value in backquotes, then
// into the kind. A quoted 5 or true stays a string and isn't converted. 2147483648 is one past the
// int32 maximum, and a sequence used as a key is no string. A long value is cut to its first 40
// characters followed by "...".
TEST(YamlRecord, Refusals) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"name: a\nport: 1\n", "line 2: unknown field \"port\""},
        {"ports:\n  - number: 1\n    opened: true\n", "line 3: unknown field \"opened\""},
        {"name: a\nsmall: 1\nname: b\n", "line 3: mapping key \"name\" already defined at line 1"},
        {"named:\n  a: {}\n  a: {}\n", "line 3: mapping key \"a\" already defined at line 2"},
        // a repeat is found before anything inside the mapping is read
        {"ports: [{bad: 1}]\nname: a\nname: b\n", "line 3: mapping key \"name\" already defined at line 2"},
        {"small: abc\n", "line 1: cannot unmarshal !!str `abc` into int"},
        {"small: \"5\"\n", "line 1: cannot unmarshal !!str `5` into int"},
        {"small: 1.0\n", "line 1: cannot unmarshal !!float `1.0` into int"},
        {"small: 2147483648\n", "line 1: cannot unmarshal !!int `2147483648` into int"},
        {"ports:\n  - number: 99999999999999999999\n",
         "line 2: cannot unmarshal !!int `99999999999999999999` into int"},
        {"saved: \"true\"\n", "line 1: cannot unmarshal !!str `true` into bool"},
        {"saved: maybe\n", "line 1: cannot unmarshal !!str `maybe` into bool"},
        {"name: [a]\n", "line 1: cannot unmarshal !!seq into string"},
        {"name: {a: 1}\n", "line 1: cannot unmarshal !!map into string"},
        {"tags: a\n", "line 1: cannot unmarshal !!str `a` into list"},
        {"ports: {a: 1}\n", "line 1: cannot unmarshal !!map into list"},
        {"ports: [7]\n", "line 1: cannot unmarshal !!int `7` into mapping"},
        {"just text\n", "line 1: cannot unmarshal !!str `just text` into mapping"},
        {"weight: abc\n", "line 1: cannot unmarshal !!str `abc` into float"},
        {"? [a]\n: 1\n", "line 1: cannot unmarshal !!seq into string"},
        {"small: |\n  a rather long first line that goes on and on\n  second\n",
         "line 1: cannot unmarshal !!str `a rather long first line that goes on an...` into int"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.text;
}

TEST(YamlRecord, SyntaxErrorsNameTheLine) {
    Host h;
    auto st = base::decodeYAML("name: a\nsmall: [1, 2\n", h);
    ASSERT_FALSE(st);
    const auto* y = base::findError<base::YamlError>(st.error());
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->kind, base::YamlError::kSyntax);
    EXPECT_TRUE(st.error().message().starts_with("yaml: line ")) << st.error().message();

    // A syntax error anywhere in the document wins over an earlier type error.
    st = base::decodeYAML("small: abc\nname: a: b\n", h);
    ASSERT_FALSE(st);
    EXPECT_EQ(base::findError<base::YamlError>(st.error())->kind, base::YamlError::kSyntax);

    st = base::decodeYAML("name: " + std::string(100000, '['), h);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "yaml: line 1, column 1: nested too deeply");
}

// yaml-cpp takes the rest of the text as the value of a quoted scalar left
// open at the end; such a text is refused where the quote opens.
TEST(YamlRecord, AQuoteLeftOpenIsRefused) {
    struct {
        const char* text;
        const char* err;  // empty: accepted
    } cases[] = {
        {"name: \"http://x\nsmall: 1\nbig: 2\n", "yaml: line 1, column 7: found unexpected end of stream while scanning a quoted scalar"},
        {"small: 1\nname: 'it''s\n", "yaml: line 2, column 7: found unexpected end of stream while scanning a quoted scalar"},
        {"name: \"a \\\" b\"\n", ""},
        {"name: 'it''s'\n", ""},
        {"name: \"two\n  lines\"\n", ""},
        {"'name': \"a\"\n", ""},
    };
    // The accepted rows show that an escaped double quote, doubled single quotes, a double-quoted
    // value over two lines and a quoted key don't count as an open quote.
    for (const auto& c : cases) {
        Host h;
        auto st = base::decodeYAML(c.text, h);
        EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.text;
    }
}

TEST(YamlRecord, UnknownFieldCarriesTheKey) {
    Host h;
    auto st = base::decodeYAML("ports:\n  - {number: 1, colour: red}\n", h);
    ASSERT_FALSE(st);
    const auto* y = base::findError<base::YamlError>(st.error());
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->kind, base::YamlError::kUnknownField);
    EXPECT_EQ(y->key, "colour");
    // The error keeps its kind, the bare key, and the 1-based line of the flow mapping that holds
    // it.
    EXPECT_EQ(y->line, 2);
}

TEST(YamlRecord, YamlKeysMayDifferFromJsonKeys) {
    Renamed r;
    ASSERT_TRUE(base::decodeYAML("value: v\n", r));
    EXPECT_EQ(r.Value, "v");
    // Once yamlFields is declared, the JSON key json_value is unknown to YAML and refused.
    EXPECT_FALSE(base::decodeYAML("json_value: v\n", r));
}

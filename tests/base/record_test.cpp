/*
 * Tests the record layer. Each struct lists its JSON keys in a static fields() tuple of
 * base::field entries. toJSON, decodeRecord, fromJSONStrict and schemaOf all walk that tuple.
 * Outer covers many member kinds under different omission flags, and Ask adds a doc string, an
 * enum and kOmitNull. The tests check key order, which keys are left out, how wrong types are
 * named by key path, and what the derived schema requires.
 */
#include "base/record.h"

#include <gtest/gtest.h>

namespace {

struct Inner {
    std::string Name;
    static constexpr auto fields() { return std::tuple{base::field("name", &Inner::Name)}; }
};

struct Outer {
    std::string ID;
    std::int64_t Count = 0;
    bool Flag = false;
    std::string Note;
    base::Time Created;
    std::optional<base::Time> Ended;
    std::optional<std::int64_t> Limit;
    base::List<std::string> Tags;
    base::List<Inner> Items;
    std::optional<Inner> Extra;
    base::RawJSON Raw;
    std::map<std::string, std::string> Headers;
    // Keys are written in tuple order, and only unflagged keys become required in the schema. A
    // flagged key is dropped at its default, while an unflagged one is written even when null.
    static constexpr auto fields() {
        return std::tuple{
            base::field("id", &Outer::ID),
            base::field("count", &Outer::Count),
            base::field("flag", &Outer::Flag, base::kOmitEmpty),
            base::field("note", &Outer::Note, base::kOmitEmpty),
            base::field("created", &Outer::Created, base::kOmitZero),
            base::field("ended", &Outer::Ended),
            base::field("limit", &Outer::Limit, base::kOmitEmpty),
            base::field("tags", &Outer::Tags),
            base::field("items", &Outer::Items, base::kOmitEmpty),
            base::field("extra", &Outer::Extra, base::kOmitEmpty),
            base::field("raw", &Outer::Raw, base::kOmitEmpty),
            base::field("headers", &Outer::Headers, base::kOmitEmpty),
        };
    }
};

}  // namespace

TEST(Record, WritesInDeclaredOrderWithOmissionRules) {
    Outer o;
    o.ID = "x";
    // Only unflagged keys appear: ended and tags are written as null. Flag, note, the zero created
    // time and each other flagged member at its default are left out.
    EXPECT_EQ(base::encodeJSON(base::toJSON(o)), R"({"id":"x","count":0,"ended":null,"tags":null})");
    // An empty list is not the default null list, so tags is written as []. Limit, now present, is
    // kept even at zero.
    o.Tags = base::List<std::string>::emptyList();
    o.Limit = 0;  // present nullable zero is kept
    o.Flag = true;
    EXPECT_EQ(base::encodeJSON(base::toJSON(o)), R"({"id":"x","count":0,"flag":true,"ended":null,"limit":0,"tags":[]})");
}

TEST(Record, ReadsAndWritesBack) {
    const char* in =
        R"({"unknown":1,"id":"s1","count":3,"created":"2026-01-02T03:04:05.5+01:00","ended":null,)"
        R"("tags":[],"items":[{"name":"a"},{"name":"b","zz":true}],"extra":{"name":"e"},)"
        R"("raw":{"k":[1,2]},"headers":{"B":"2","A":"1"}})";
    // decodeRecord passes over keys no field names, such as unknown and the nested zz, so writing
    // back drops them. The time keeps its +01:00 offset and .5 fraction on the way out. The
    // std::map writes its keys sorted, A before B.
    auto o = base::decodeRecord<Outer>(in);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->Count, 3);
    EXPECT_FALSE(o->Ended);
    EXPECT_FALSE(o->Tags.isNull());
    ASSERT_EQ(o->Items.size(), 2u);
    EXPECT_EQ(o->Items[1].Name, "b");
    EXPECT_EQ(base::encodeJSON(base::toJSON(*o)),
              R"({"id":"s1","count":3,"created":"2026-01-02T03:04:05.5+01:00","ended":null,"tags":[],)"
              R"("items":[{"name":"a"},{"name":"b"}],"extra":{"name":"e"},"raw":{"k":[1,2]},)"
              R"("headers":{"A":"1","B":"2"}})");
}

TEST(Record, RefusesWrongTypes) {
    struct {
        const char* in;
        const char* msg;
    } cases[] = {
        {R"({"count":"3"})", "json: cannot unmarshal string into field count of type integer"},
        {R"({"count":1.5})", "json: cannot unmarshal number into field count of type integer"},
        {R"({"items":[{"name":5}]})", "json: cannot unmarshal number into field items.name of type string"},
        {R"({"created":"yesterday"})", "parsing time \"yesterday\" as RFC 3339: invalid format"},
        {R"([1])", "json: cannot unmarshal array into field (value) of type object"},
    };
    // Each message names the key path, with a dot for nesting, the JSON kind found and the type
    // wanted. A fractional number is the wrong kind for an integer. A time string that isn't RFC
    // 3339 is reported by the time parser instead.
    for (const auto& c : cases) {
        auto o = base::decodeRecord<Outer>(c.in);
        ASSERT_FALSE(o) << c.in;
        EXPECT_EQ(o.error().message(), c.msg);
    }
}

namespace {

// The values given to oneOf; the schema lists them under enum in this same order.
inline constexpr const char* kModes[] = {"lesson", "exam", "playground"};

struct Ask {
    std::string Dir;
    std::string Mode;
    std::int64_t Wait = 0;
    std::optional<base::Time> Until;
    base::List<std::string> Names;
    // dir is the only unflagged field, so the schema requires it alone. names uses kOmitNull, as
    // the next test shows: a null list is dropped but an empty one is written.
    static constexpr auto fields() {
        return std::tuple{base::field("dir", &Ask::Dir).doc("the lab directory"),
                          base::field("mode", &Ask::Mode, base::kOmitEmpty).oneOf(kModes),
                          base::field("wait", &Ask::Wait, base::kOmitEmpty),
                          base::field("until", &Ask::Until, base::kOmitEmpty),
                          base::field("names", &Ask::Names, base::kOmitNull)};
    }
};

}  // namespace

TEST(Record, KeepsAnEmptyListApartFromNoneWhenAsked) {
    Ask a{"d"};
    EXPECT_EQ(base::encodeJSON(base::toJSON(a)), R"({"dir":"d"})");
    a.Names = base::List<std::string>::emptyList();
    EXPECT_EQ(base::encodeJSON(base::toJSON(a)), R"({"dir":"d","names":[]})");
}

// Optionals and base::List add null to the type. A Time is a date-time string, and RawJSON gives
// an empty schema that accepts anything. A std::map becomes an object whose additionalProperties
// holds the value schema, and a nested record repeats the object shape with its own required list.
// required lists the unflagged fields in declaration order.
TEST(Schema, DerivedFromTheFields) {
    auto want = base::Json::parse(R"({
        "type": "object",
        "properties": {
            "dir": {"type": "string", "description": "the lab directory"},
            "mode": {"type": "string", "enum": ["lesson", "exam", "playground"]},
            "wait": {"type": "integer"},
            "until": {"type": ["string", "null"], "format": "date-time"},
            "names": {"type": ["array", "null"], "items": {"type": "string"}}
        },
        "required": ["dir"],
        "additionalProperties": false
    })");
    EXPECT_EQ(base::schemaOf<Ask>(), want) << base::schemaOf<Ask>().dump(2);

    auto outer = base::schemaOf<Outer>();
    EXPECT_EQ(outer["required"], base::Json::parse(R"(["id","count","ended","tags"])"));
    EXPECT_EQ(outer["properties"]["items"],
              base::Json::parse(R"({"type":["array","null"],"items":{"type":"object","properties":)"
                                R"({"name":{"type":"string"}},"required":["name"],"additionalProperties":false}})"));
    EXPECT_EQ(outer["properties"]["raw"], base::Json::object());
    EXPECT_EQ(outer["properties"]["headers"],
              base::Json::parse(R"({"type":"object","additionalProperties":{"type":"string"}})"));
}

// Unlike decodeRecord, fromJSONStrict refuses unknown and missing required keys, and it names
// array elements by index, as in names[1]. A null is accepted for the flagged wait but refused for
// the unflagged dir.
TEST(StrictJSON, NamesEachRefusalByItsKeyPath) {
    struct Case {
        const char* in;
        const char* err;  // empty: accepted
    } cases[] = {
        {R"({"dir":"d"})", ""},
        {R"({"dir":"d","mode":"exam","wait":5,"until":null,"names":["a"]})", ""},
        {R"({"dir":"d","wait":null})", ""},  // an optional key sent as null reads as left out
        {R"({})", R"(json: missing required field "dir")"},
        {R"({"dir":"d","extra":1})", R"(json: unknown field "extra")"},
        {R"({"dir":5})", "json: cannot unmarshal number into field dir of type string"},
        {R"({"dir":null})", "json: cannot unmarshal null into field dir of type string"},
        {R"({"dir":"d","names":["a",3]})", "json: cannot unmarshal number into field names[1] of type string"},
        {R"([])", "json: cannot unmarshal array into field (value) of type object"},
    };
    for (const auto& c : cases) {
        Ask a;
        auto st = base::fromJSONStrict(base::Json::parse(c.in), a);
        if (*c.err)
            EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.in;
        else
            EXPECT_TRUE(st) << c.in << ": " << st.error().message();
    }
    // Strictness reaches into nested records: the unknown zz inside an element of items is refused
    // with its full path.
    Outer o;
    auto st = base::fromJSONStrict(
        base::Json::parse(R"({"id":"x","count":1,"ended":null,"tags":null,"items":[{"name":"a","zz":1}]})"), o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), R"(json: unknown field "items[0].zz")");
}

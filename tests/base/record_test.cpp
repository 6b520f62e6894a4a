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
    EXPECT_EQ(base::encodeJSON(base::toJSON(o)), R"({"id":"x","count":0,"ended":null,"tags":null})");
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
    for (const auto& c : cases) {
        auto o = base::decodeRecord<Outer>(c.in);
        ASSERT_FALSE(o) << c.in;
        EXPECT_EQ(o.error().message(), c.msg);
    }
}

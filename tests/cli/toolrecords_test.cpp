// The first agent tools' records: the schemas the tool server will publish,
// and what strict reading accepts.
#include "cli/toolrecords.h"

#include <gtest/gtest.h>

namespace {

using base::Json;

// The empty record is a closed object with no properties. dirIn has one required, described
// string. In whoamiOut, org, role and user are optional, and every record forbids extra
// properties.
TEST(ToolRecords, Schemas) {
    EXPECT_EQ(base::schemaOf<cli::none>(), Json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
    EXPECT_EQ(base::schemaOf<cli::dirIn>(), Json::parse(R"({
        "type": "object",
        "properties": {"dir": {"type": "string", "description": "the lab directory, holding lab.md"}},
        "required": ["dir"],
        "additionalProperties": false})"));
    EXPECT_EQ(base::schemaOf<cli::whoamiOut>(), Json::parse(R"({
        "type": "object",
        "properties": {
            "api": {"type": "string"}, "credential": {"type": "string"}, "org": {"type": "string"},
            "role": {"type": "string"}, "user": {"type": "string"}, "can_publish": {"type": "boolean"},
            "ruvictl_version": {"type": "string"}},
        "required": ["api", "credential", "can_publish", "ruvictl_version"],
        "additionalProperties": false})"));
    // A list the server may leave unfilled is written as null: its schema
    // must allow it.
    EXPECT_EQ(base::schemaOf<cli::imagesOut>()["properties"]["images"],
              Json::parse(R"({"type":["array","null"],"items":{"type":"string"}})"));
    // Only note and ok are required. Task items require id and title but not auto_seconds.
    auto validate = base::schemaOf<cli::validateOut>();
    EXPECT_EQ(validate["required"], Json::parse(R"(["note","ok"])"));
    EXPECT_EQ(validate["properties"]["tasks"]["items"]["required"], Json::parse(R"(["id","title"])"));
}

// Strict reading fills the record from known fields and rejects both unknown fields and missing
// required ones. cli::none accepts only an empty object.
TEST(ToolRecords, StrictArguments) {
    cli::dirIn in;
    ASSERT_TRUE(base::fromJSONStrict(Json::parse(R"({"dir":"labs/web"})"), in));
    EXPECT_EQ(in.dir, "labs/web");
    EXPECT_EQ(base::fromJSONStrict(Json::parse(R"({"dir":"a","recursive":true})"), in).error().message(),
              R"(json: unknown field "recursive")");
    EXPECT_EQ(base::fromJSONStrict(Json::object(), in).error().message(), R"(json: missing required field "dir")");
    cli::none n;
    EXPECT_TRUE(base::fromJSONStrict(Json::object(), n));
    EXPECT_FALSE(base::fromJSONStrict(Json::parse(R"({"x":1})"), n));
}

// An unset list is written as null, not []. An auto_seconds of 0 is left out and 30 is written,
// while ok is written even when false.
TEST(ToolRecords, OutputsAsTheServerWritesThem) {
    cli::imagesOut none;
    EXPECT_EQ(base::encodeJSON(base::toJSON(none)), R"({"images":null})");
    cli::validateOut v;
    v.note = "n";
    v.tasks = {{"t1", "First", 0}, {"t2", "Second", 30}};
    EXPECT_EQ(base::encodeJSON(base::toJSON(v)),
              R"({"note":"n","ok":false,"tasks":[{"id":"t1","title":"First"},{"id":"t2","title":"Second","auto_seconds":30}]})");
    // What the server writes reads back strictly.
    cli::validateOut back;
    // Omitted optional fields do not stop strict reading.
    EXPECT_TRUE(base::fromJSONStrict(base::toJSON(v), back));
}

}  // namespace

/*
 * Checks base64 encoding and decoding for every padding length, including bytes outside ASCII, and
 * checks that base::Bytes fields of records go into and come out of JSON as base64 text.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/record.h"

TEST(Base64, RoundTripsEveryPaddingLength) {
    std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\0\x80", 3), "/wCA"},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(base::base64Encode(raw), text);
        auto back = base::base64Decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, raw);
    }
    // Each input must be refused: padding too short, too much padding, a character outside the
    // alphabet, padding followed by more text, and "=" in the middle.
    for (std::string bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm=v"})
        EXPECT_FALSE(base::base64Decode(bad)) << bad;
}

namespace {
struct Picture {
    std::string Name;
    base::Bytes Data;
    static constexpr auto fields() {
        return std::tuple{base::field("name", &Picture::Name), base::field("data", &Picture::Data)};
    }
};
}  // namespace

TEST(Base64, BytesTravelAsBase64InRecords) {
    Picture p{"a.png", std::string("\x89PNG", 4)};
    // Four bytes encode as eight characters, two of them "=" padding.
    EXPECT_EQ(base::encodeJSON(base::toJSON(p)), R"({"name":"a.png","data":"iVBORw=="})");
    auto back = base::decodeRecord<Picture>(R"({"name":"b","data":"iVBORw=="})");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Data.view(), std::string_view("\x89PNG", 4));
    EXPECT_FALSE(base::decodeRecord<Picture>(R"({"data":"not base64"})"));
}

/*
 * Tests two XML helpers. xmlChildText returns the text of a named child of the root, or an empty
 * string when the text doesn't parse or has no such child. decodeXMLEntities resolves entity
 * references, and its output must be valid UTF-8 for every input.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace {

// Only direct children of the root count, so the Code nested in Detail is skipped. An empty Code
// gives way to the next one. Entities are decoded and CDATA is returned as written. The prolog and
// comments before the root are passed over.
TEST(XMLChildText, ReadsTheRootsChild) {
    struct {
        const char* doc;
        const char* want;
    } cases[] = {
        {"<Error><Code>BadDigest</Code></Error>", "BadDigest"},
        {"<?xml version=\"1.0\"?>\n<!-- c --><Error>\n <Message>no</Message><Code>Slow&amp;Down</Code></Error>",
         "Slow&Down"},
        {"<Error><Detail><Code>Nested</Code></Detail><Code><![CDATA[Internal]]></Code></Error>", "Internal"},
        {"<Error><Code/><Code>Second</Code></Error>", "Second"},
        {"<html><body><h1>Bad gateway</h1></body></html>", ""},
        {"<Error><Code>Unclosed", ""},
        {"<Error/>", ""},
        {"not xml", ""},
        {"", ""},
    };
    for (const auto& tc : cases) EXPECT_EQ(base::xmlChildText(tc.doc, "Code"), tc.want) << tc.doc;
}

// A numeric reference naming a surrogate, going past the last code point or having no digits
// becomes U+FFFD. Unknown names and a reference without a semicolon are copied unchanged.
TEST(XMLEntities, StayValidUTF8) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"a&lt;b&gt;&quot;&apos;&amp;", "a<b>\"'&"},
        {"&#65;&#x42;&#X43;", "ABC"},
        {"&#xE9;&#x20AC;&#x1F600;", "\u00e9\u20ac\U0001F600"},
        {"&#xD800;", "\ufffd"},            // a surrogate is not a character
        {"&#x110000;", "\ufffd"},          // past the last code point
        {"&#x100000041;", "\ufffd"},       // would wrap to 'A' in 32 bits
        {"&#99999999999999999999;", "\ufffd"},
        {"&#x;&#zz;", "\ufffd\ufffd"},
        {"&unknown; &amp", "&unknown; &amp"},
    };
    for (const auto& tc : cases) {
        std::string got = base::decodeXMLEntities(tc.in);
        EXPECT_EQ(got, tc.want) << tc.in;
        EXPECT_TRUE(base::validUTF8(got)) << tc.in;
    }
}

}  // namespace

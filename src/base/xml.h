// Just enough XML to read an object store's error body: the text of one
// child of the root element. Not a general parser.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text of the root element's first direct child named `child`, with
// entities and CDATA decoded; empty when the document is not such XML.
std::string xmlChildText(std::string_view doc, std::string_view child);

// Decodes the five named entities and numeric character references; a
// reference to a code point that is not a Unicode scalar value becomes
// U+FFFD, so the result stays valid UTF-8 wherever the input was.
std::string decodeXMLEntities(std::string_view s);

}  // namespace base

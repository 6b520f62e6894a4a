// JSON text as the platform and the printers expect it: keys in insertion
// order, <, >, & and U+2028/U+2029 escaped, Go-style number forms.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Compact when indent is false; otherwise two blanks per level. No trailing
// line feed.
std::string encodeJSON(const Json& v, bool indent = false);
void appendJSONString(std::string& out, std::string_view s);

// Reads the first JSON value of the text; what follows it is ignored.
Result<Json> decodeFirstJSON(std::string_view text);
// Reads exactly one JSON value (only white space may follow).
Result<Json> decodeJSON(std::string_view text);

}  // namespace base

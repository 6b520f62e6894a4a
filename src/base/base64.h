// Standard Base64 with padding, and bytes that travel in JSON in that form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace base {

std::string base64Encode(std::string_view bytes);
// Refuses anything but the standard alphabet with correct padding.
Result<std::string> base64Decode(std::string_view text);

// Raw bytes held in a string; their JSON form is a Base64 text (see the
// self-converting values of base/record.h).
struct Bytes : std::string {
    Bytes() = default;
    Bytes(std::string s) : std::string(std::move(s)) {}
    Json toJSON() const { return base64Encode(*this); }
    Status fromJSON(const Json& j);
};

}  // namespace base

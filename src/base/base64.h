// Standard Base64 with padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string base64Encode(std::string_view bytes);
// Refuses anything but the standard alphabet with correct padding.
Result<std::string> base64Decode(std::string_view text);

}  // namespace base

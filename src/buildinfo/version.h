// Values stamped into the build (see the cache variables of the top-level
// CMakeLists.txt).
#pragma once

#include <string_view>

namespace buildinfo {

// The build version, "(devel)" when the build carries none.
std::string_view version();
std::string_view defaultAPI();
std::string_view apiKeyPrefix();
std::string_view registryHost();
std::string_view releaseBase();
std::string_view updateKeys();

}  // namespace buildinfo

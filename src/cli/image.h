// What the image commands share: the registry host and the user cache
// directory.
#pragma once

#include <string>

#include "base/error.h"

namespace cli {

// RUVI_REGISTRY when it is not empty, otherwise the build's default host.
std::string registryHost();

// XDG_CACHE_HOME (else ~/.cache) followed by "ruvi"; created by its users.
base::Result<std::string> cacheDir();

}  // namespace cli

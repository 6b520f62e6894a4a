/*
 * Resolves the registry host, a non-empty RUVI_REGISTRY winning over the build's default, and the
 * cache directory, failing when the XDG cache base comes back empty.
 */
#include "cli/image.h"

#include <cstdlib>

#include "base/files.h"
#include "base/path.h"
#include "buildinfo/version.h"

namespace cli {

std::string registryHost() {
    const char* v = std::getenv("RUVI_REGISTRY");
    if (v && *v) return v;
    return std::string(buildinfo::registryHost());
}

base::Result<std::string> cacheDir() {
    std::string dir = base::xdgDir("XDG_CACHE_HOME", {".cache"});
    if (dir.empty()) return base::fail("no cache directory: set XDG_CACHE_HOME");
    return base::joinPath(dir, "ruvi");
}

}  // namespace cli

#include "cli/root.h"

#include <cstdio>
#include <cstring>

#include "buildinfo/version.h"

namespace cli {

// Until the command framework lands: version only.
int Main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ruvictl version %.*s\n", static_cast<int>(buildinfo::version().size()),
                    buildinfo::version().data());
        return 0;
    }
    std::fprintf(stderr, "usage: ruvictl --version\n");
    return 1;
}

}  // namespace cli

// Stands in for `ruvictl tunnel <session> -m <machine> -p <port>` as ssh's
// ProxyCommand in the unit tests, which do not build ruvictl: the same bridge
// of standard input and output to a tunnel, against the platform at RUVI_API.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/tunnel.h"

int main(int argc, char** argv) {
    if (argc != 7 || std::string(argv[1]) != "tunnel" || std::string(argv[3]) != "-m" || std::string(argv[5]) != "-p") {
        std::fprintf(stderr, "usage: %s tunnel <session> -m <machine> -p <port>\n", argv[0]);
        return 2;
    }
    const char* api = std::getenv("RUVI_API");
    const char* token = std::getenv("RUVI_TOKEN");
    auto c = client::New(api ? api : "", token ? token : "");
    auto st = cli::tunnelStdio(base::Context::background(), c, argv[2], argv[4], std::atoll(argv[6]), 0, 1);
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
    }
    return 0;
}

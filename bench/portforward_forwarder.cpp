// The forwarding side of a port forward, as `ruvictl port-forward <session>
// -L 127.0.0.1:0:<port>` runs it once the session is known, against the
// platform at RUVI_API:
//
//   portforward_forwarder <session> <machine> <port>
//
// Prints "Forwarding <address> -> <machine>:<port>" and serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/tunnel.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <session> <machine> <port>\n", argv[0]);
        return 2;
    }
    const char* api = std::getenv("RUVI_API");
    const char* token = std::getenv("RUVI_TOKEN");
    auto c = client::New(api ? api : "", token ? token : "");
    std::string machine = argv[2];
    long port = std::atol(argv[3]);
    auto st = cli::serveForward(
        base::Context::background(), "127.0.0.1:0",
        [&](std::string_view bound) { return fmt::format("Forwarding {} -> {}:{}\n", bound, machine, port); }, stdout,
        stderr, c, argv[1], port, machine);
    std::fprintf(stderr, "%s\n", st ? "stopped" : st.error().message().c_str());
    return 1;
}

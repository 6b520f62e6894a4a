// Tunnels: byte streams to one TCP port of a session machine, carried by a
// WebSocket connection the platform opens on request; local listeners whose
// every connection gets a tunnel of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "base/websocket.h"
#include "labsdk/client/client.h"

namespace cli {

// Asks the platform for a tunnel and opens it (within 15 seconds).
base::Result<std::unique_ptr<base::ws::Conn>> openTunnel(const base::Context& ctx, const client::Client& c,
                                                         std::string_view session, std::string_view machine,
                                                         std::int64_t port);

// The platform's refusal carried by a tunnel's close: an error whose
// message is the close reason. Nothing for a plain end or any other error.
std::optional<base::Error> tunnelRefusal(const std::optional<base::Error>& err);

// Copies each way until either side ends, then closes both; returns the
// tunnel's refusal, if any.
std::optional<base::Error> bridge(base::Stream& local, base::Stream& tunnel);

// The hidden `tunnel` command's work once the session is known: in and out
// (standard input and output) bridged to a tunnel. A refusal is the error.
base::Status tunnelStdio(const base::Context& ctx, const client::Client& c, std::string_view session,
                         std::string_view machine, std::int64_t port, int in, int out);

struct Forward {
    std::string listen;  // "127.0.0.1:8080", "[::1]:8080", ":8080"
    std::int64_t remotePort = 0;
};
// "[local_host:][local_port:]remote_port".
base::Result<Forward> parseForward(std::string_view arg);

// Listens on the address and gives every connection a tunnel to the
// machine's port. announce builds the text printed on out (and flushed at
// once) from the address actually bound. A connection
// whose tunnel fails or is refused gets a line on err and is closed;
// serving goes on. Returns when accepting fails (the context's end closes
// the listener); connections still open are not waited for.
base::Status serveForward(const base::Context& ctx, std::string_view address,
                          const std::function<std::string(std::string_view bound)>& announce, std::FILE* out,
                          std::FILE* err, const client::Client& c, std::string_view session, std::int64_t port,
                          std::string_view machine);

}  // namespace cli

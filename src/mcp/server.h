// An MCP server over newline-delimited JSON-RPC 2.0 on a pair of streams
// (standard input and output): the lifecycle of both eras (initialize, and
// server/discover with per-request _meta), ping, tools/list, tools/call and
// cancellation.
//
// Tool calls run concurrently, each on a thread of its own with a context
// that a notifications/cancelled ends; every other request is answered in
// the order it came. Each answer is written whole, one at a time. Nothing
// but protocol messages is ever written to the output; diagnostics go to
// the log function.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/protocol.h"

namespace mcp {

struct ServerOptions {
    Implementation info;
    std::string instructions;
    // Diagnostics that have no place in the protocol (a response to a
    // request never made); may be empty.
    std::function<void(std::string_view)> log;
    // A longer message is refused without being read into memory.
    std::size_t maxMessageBytes = 1 << 20;
};

// How many times a tool may ask an initialize-era client for input within
// one call before the call gives up.
inline constexpr int kMaxInputRounds = 4;

class Server {
public:
    explicit Server(ServerOptions opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Tools are listed in the order they are added.
    void addTool(Tool t);
    const std::vector<Tool>& tools() const { return tools_; }
    const ServerOptions& options() const { return opts_; }

    // Serves the messages read from inFd and answers on out until the input
    // ends (the client closed it), writing fails (the client went away) or
    // ctx ends; then waits until every call in flight has been answered. A
    // failure to read the input is the error.
    base::Status run(const base::Context& ctx, int inFd, std::FILE* out) const;

private:
    ServerOptions opts_;
    std::vector<Tool> tools_;
};

}  // namespace mcp

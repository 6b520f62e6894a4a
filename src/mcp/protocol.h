// The Model Context Protocol as this server speaks it: the revisions it
// serves, what a tool is, and what a tool call brings and answers. Nothing
// here knows which tools exist.
//
// Two eras share one connection. Clients of 2025-06-18 and 2025-11-25 open
// with `initialize` and declare their capabilities once; clients of
// 2026-07-28 send no `initialize` and carry the protocol version and their
// capabilities in every request's _meta. A tool that needs the person's
// input answers with a pending result (input requests and a request state);
// a client of 2026-07-28 gathers the input and calls again, and for the
// older clients the server asks them itself and calls the tool again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace mcp {

using Json = base::Json;

// The revision without `initialize`.
inline constexpr std::string_view kModernVersion = "2026-07-28";
// The `initialize` revisions served, newest first.
const std::vector<std::string>& legacyVersions();
// Every revision served, newest first.
const std::vector<std::string>& supportedVersions();
// The version an `initialize` asking for `requested` is answered with: the
// same when it is served, else the newest legacy one.
std::string negotiateVersion(std::string_view requested);

// JSON-RPC and MCP error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

struct Implementation {
    std::string name, title, version;
    Json toJSON() const;
};

// Tool hints; one left unset is left out, so that the protocol's default
// applies.
struct Annotations {
    std::optional<bool> readOnlyHint, destructiveHint, idempotentHint, openWorldHint;
    Json toJSON() const;
};

// A tools/call as its handler sees it.
struct CallRequest {
    std::string name;
    Json arguments = Json::object();
    std::string protocolVersion;               // negotiated, or declared by the request
    Json clientCapabilities = Json::object();  // from initialize, or from the request
    Json inputResponses;                       // null when the call carries none
    std::optional<std::string> requestState;

    // Did the client declare that it shows forms (elicitation in form mode)?
    bool elicitsForms() const;
    // The call's answer to the input request named key; null when absent.
    const Json* inputResponse(std::string_view key) const;
};

// What a tool call answers: a result, or a pending request for input.
struct ToolResult {
    Json content = Json::array();
    std::optional<Json> structuredContent;
    bool isError = false;
    Json inputRequests;  // an object when pending, else null
    std::optional<std::string> requestState;

    bool pending() const { return inputRequests.is_object() || requestState.has_value(); }

    // One text item.
    static ToolResult text(std::string s);
    // One text item, marked as an error.
    static ToolResult error(std::string message);
    // The structured content and one text item holding the same JSON.
    static ToolResult structured(Json value);
    // The client is to gather the named inputs and call again with them and
    // the state.
    static ToolResult inputRequired(Json inputRequests, std::string requestState);
};

using ToolHandler = std::function<ToolResult(const base::Context&, const CallRequest&)>;

struct Tool {
    std::string name, description;
    Json inputSchema;   // an object schema
    Json outputSchema;  // null: the tool has none
    Annotations annotations;
    ToolHandler handler;

    // The tool as tools/list shows it.
    Json toJSON() const;
};

}  // namespace mcp

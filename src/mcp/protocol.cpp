/*
 * Defines the protocol helpers the header declares: the served revision lists, the version an
 * initialize is answered with, and the JSON forms of server info, tool hints and tools. Each
 * revision list is a function-local static that is built on first use and returned by reference.
 * CallRequest reads the client's declared capabilities and the answers a repeated call carries.
 * ToolResult's factories build the kinds of answer a handler returns, from plain text up to a
 * pending request for input.
 */
#include "mcp/protocol.h"

#include "base/json.h"

namespace mcp {

const std::vector<std::string>& legacyVersions() {
    static const std::vector<std::string> v{"2025-11-25", "2025-06-18"};
    return v;
}

const std::vector<std::string>& supportedVersions() {
    static const std::vector<std::string> v{std::string(kModernVersion), "2025-11-25", "2025-06-18"};
    return v;
}

// Only legacy revisions are matched, so an initialize asking for 2026-07-28 or for an unknown
// revision is answered with 2025-11-25, the first entry.
std::string negotiateVersion(std::string_view requested) {
    for (const auto& v : legacyVersions())
        if (v == requested) return v;
    return legacyVersions().front();
}

Json Implementation::toJSON() const {
    Json j{{"name", name}};
    if (!title.empty()) j["title"] = title;
    j["version"] = version;
    return j;
}

Json Annotations::toJSON() const {
    Json j = Json::object();
    if (readOnlyHint) j["readOnlyHint"] = *readOnlyHint;
    if (destructiveHint) j["destructiveHint"] = *destructiveHint;
    if (idempotentHint) j["idempotentHint"] = *idempotentHint;
    if (openWorldHint) j["openWorldHint"] = *openWorldHint;
    return j;
}

bool CallRequest::elicitsForms() const {
    auto e = clientCapabilities.find("elicitation");
    // A missing elicitation entry, or one that is not an object, means no forms.
    if (e == clientCapabilities.end() || !e->is_object()) return false;
    // An empty declaration means forms (the only mode before URLs came).
    return e->empty() || e->contains("form");
}

const Json* CallRequest::inputResponse(std::string_view key) const {
    if (!inputResponses.is_object()) return nullptr;
    auto it = inputResponses.find(std::string(key));
    return it == inputResponses.end() ? nullptr : &*it;
}

ToolResult ToolResult::text(std::string s) {
    ToolResult r;
    r.content.push_back(Json{{"type", "text"}, {"text", std::move(s)}});
    return r;
}

ToolResult ToolResult::error(std::string message) {
    ToolResult r = text(std::move(message));
    r.isError = true;
    return r;
}

ToolResult ToolResult::structured(Json value) {
    // The text item holds the encoded JSON, so a client that reads only content still gets the
    // same value.
    ToolResult r = text(base::encodeJSON(value));
    r.structuredContent = std::move(value);
    return r;
}

ToolResult ToolResult::inputRequired(Json inputRequests, std::string requestState) {
    ToolResult r;
    // requestState is always set here, so pending() is true for this result even when
    // inputRequests is not an object.
    r.content = Json::array();
    r.inputRequests = std::move(inputRequests);
    r.requestState = std::move(requestState);
    return r;
}

Json Tool::toJSON() const {
    Json j{{"name", name}, {"description", description}, {"inputSchema", inputSchema}};
    // outputSchema and annotations appear only when present; an Annotations with every hint unset
    // yields {} and is left out.
    if (!outputSchema.is_null()) j["outputSchema"] = outputSchema;
    Json a = annotations.toJSON();
    if (!a.empty()) j["annotations"] = std::move(a);
    return j;
}

}  // namespace mcp

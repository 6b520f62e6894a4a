// Tools over records: the input and output schemas come from the records'
// field declarations, the call's arguments are read strictly into the input
// record before the handler runs, and the output record becomes the result's
// structured content and its one text item.
//
//   struct greetIn { std::string name; static constexpr auto fields() {...} };
//   struct greetOut { std::string greeting; static constexpr auto fields() {...} };
//   server.addTool(mcp::typedTool<greetIn, greetOut>("greet", "Say hello.", {},
//       [](const base::Context&, const mcp::CallRequest*, const greetIn& in) -> mcp::Outcome<greetOut> {
//           return mcp::Reply<greetOut>{.out = {"hello " + in.name}};
//       }));
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/record.h"
#include "mcp/protocol.h"

namespace mcp {

// What a handler gives: a ready-made result (a pending request for input,
// or a tool whose answer is text only), or else its output record.
template <class Out>
struct Reply {
    std::optional<ToolResult> ready;
    Out out{};
};
template <class Out>
using Outcome = base::Result<Reply<Out>>;

// The output of a tool that answers with text alone (no output schema).
struct TextOnly {};

// The result a handler's outcome becomes: an error as one text item marked
// as an error (whatever output was filled is dropped), a ready-made result
// unchanged, else the output record as structured content.
template <class Out>
ToolResult resultOf(const Outcome<Out>& o) {
    if (!o) return ToolResult::error(o.error().message());
    if (o->ready) return *o->ready;
    if constexpr (std::is_same_v<Out, TextOnly>) {
        return ToolResult::error("the tool gave no answer");
    } else {
        Json value = base::toJSON(o->out);
        // What is sent must fit the published schema, which strict reading
        // of the same record enforces.
        Out back{};
        if (auto st = base::fromJSONStrict(value, back); !st)
            return ToolResult::error("the tool's answer does not fit its output schema: " + st.error().message());
        return ToolResult::structured(std::move(value));
    }
}

// A tool whose handler takes the input record In and gives the output
// record Out (or TextOnly). The handler is called as
// handler(ctx, request, in) with the call's request, and runs only when the
// arguments fit In.
template <base::Record In, class Out, class F>
Tool typedTool(std::string name, std::string description, Annotations annotations, F handler) {
    Tool t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.inputSchema = base::schemaOf<In>();
    if constexpr (!std::is_same_v<Out, TextOnly>) t.outputSchema = base::schemaOf<Out>();
    t.annotations = annotations;
    t.handler = [h = std::move(handler)](const base::Context& ctx, const CallRequest& req) {
        In in{};
        if (auto st = base::fromJSONStrict(req.arguments, in); !st)
            return ToolResult::error("invalid arguments: " + st.error().message());
        Outcome<Out> o = h(ctx, &req, in);
        return resultOf(o);
    };
    return t;
}

}  // namespace mcp

// The agent tool server's input as a hostile or broken client writes it:
// any bytes on standard input. Every line the server writes must be one
// JSON-RPC 2.0 message, every answer must carry exactly one of result and
// error, and the change tool may act only on a call that carried an
// accepted approval for exactly that change.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "cli/mcp.h"
#include "mcp/server.h"
#include "mcp/tool.h"

namespace {

using base::Json;

struct echoIn {
    std::string text;
    base::List<std::int64_t> numbers;
    static constexpr auto fields() {
        return std::tuple{base::field("text", &echoIn::text), base::field("numbers", &echoIn::numbers)};
    }
};
struct echoOut {
    std::string said;
    static constexpr auto fields() { return std::tuple{base::field("said", &echoOut::said)}; }
};
struct noArgs {
    static constexpr auto fields() { return std::tuple<>{}; }
};

constexpr std::string_view kAction = "demo-change", kQuestion = "Change the demo?";
// sha256 of action, NUL, question: the state an approval of this change carries.
constexpr std::string_view kState = "395939eda49801bd2f02f7e36f23691e6cf80b78265727d64d659a41109190c1";

std::atomic<int> changes{0};

// Did the call carry an accepted approval of the demo change, read from its
// raw request rather than through the approval code under test?
bool approvedByHand(const mcp::CallRequest& req) {
    if (!req.elicitsForms() || req.requestState != kState) return false;
    const Json* a = req.inputResponse("approve");
    if (!a || !a->is_object()) return false;
    auto action = a->find("action");
    auto content = a->find("content");
    if (action == a->end() || *action != "accept" || content == a->end() || !content->is_object()) return false;
    auto approve = content->find("approve");
    return approve != content->end() && approve->is_boolean() && approve->get<bool>();
}

const mcp::Server& server() {
    static mcp::Server* s = [] {
        auto* srv = new mcp::Server({.info = {"fuzz", "Fuzz server", "1.0"},
                                     .instructions = "Fuzz.",
                                     .log = {},
                                     .maxMessageBytes = 4096});
        srv->addTool(mcp::typedTool<echoIn, echoOut>(
            "echo", "Say it back.", {.readOnlyHint = true},
            [](const base::Context&, const mcp::CallRequest*, const echoIn& in) -> mcp::Outcome<echoOut> {
                if (in.text == "fail") return base::fail("it failed");
                return mcp::Reply<echoOut>{.out = {in.text}};
            }));
        srv->addTool(mcp::typedTool<noArgs, echoOut>(
            "change", "Change the demo.", {.destructiveHint = true},
            [](const base::Context&, const mcp::CallRequest* req, const noArgs&) -> mcp::Outcome<echoOut> {
                auto pending = cli::confirm(req, kAction, kQuestion, "demo change");
                if (!pending) return base::fail(pending.error());
                if (*pending) return mcp::Reply<echoOut>{.ready = std::move(**pending)};
                if (!approvedByHand(*req)) std::abort();  // acted without an approval
                changes++;
                return mcp::Reply<echoOut>{.out = {"changed"}};
            }));
        return srv;
    }();
    return *s;
}

void checkLine(std::string_view line) {
    auto m = base::decodeJSON(line);
    if (!m || !m->is_object()) std::abort();
    if (m->value("jsonrpc", Json()) != "2.0") std::abort();
    bool answer = m->contains("result") || m->contains("error");
    if (answer) {
        if (m->contains("result") == m->contains("error") || !m->contains("id") || m->contains("method")) std::abort();
        if (m->contains("error")) {
            const Json& e = (*m)["error"];
            if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer() || !e.contains("message") ||
                !e["message"].is_string())
                std::abort();
        }
    } else if (!m->contains("method") || !(*m)["method"].is_string()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input fits the pipe (max_len stays well under its 64 KiB), so it is
    // written whole and closed before the server reads.
    if (size > 32768) return 0;
    int p[2];
    if (::pipe(p) != 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(p[1], data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(p[1]);
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    (void)server().run(base::Context::background(), p[0], out);
    std::fclose(out);
    ::close(p[0]);
    std::string_view all(buf, len);
    while (!all.empty()) {
        auto nl = all.find('\n');
        if (nl == std::string_view::npos) std::abort();  // every message ends its line
        checkLine(all.substr(0, nl));
        all.remove_prefix(nl + 1);
    }
    std::free(buf);
    return 0;
}

/*
 * Serves MCP over a line-delimited JSON-RPC stream. Server::run reads input bytes and splits them
 * into lines, and a Connection decodes each line, picks its era from _meta or from the earlier
 * initialize, and answers on the output FILE. Each tools/call runs on its own detached thread,
 * which holds a shared_ptr to the Connection. That thread may send requests to the client through
 * askClient and wait on the connection's condition variable until takeResponse delivers the
 * answer. The mutex mu guards the call table, the outgoing table, the negotiated state and the
 * running count, while outMu serializes writes. run returns only after the input ends and every
 * call thread has finished.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"

namespace mcp {

namespace {

// The _meta keys a 2026-07-28 request uses to carry its version and capabilities, and a 2026-07-28
// result uses to name the server.
constexpr const char* kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

struct RPCError {
    int code;
    std::string message;
    Json data;  // null: none
};

// Parse errors and malformed messages pass a null id, as JSON-RPC does when a request's id could
// not be read.
Json errorMessage(const Json& id, const RPCError& e) {
    Json err{{"code", e.code}, {"message", e.message}};
    if (!e.data.is_null()) err["data"] = e.data;
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}};
}

Json resultMessage(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// How one request is served: statelessly by its own _meta (2026-07-28), or
// by what the connection's initialize settled.
struct Era {
    // modern is true only when the request's _meta named 2026-07-28; server/discover sets it
    // itself to shape its own result.
    bool modern = false;
    std::string version;
    Json capabilities = Json::object();
};

struct Call {
    // Derived from the run's context, so cancelling the run cancels every call as well.
    base::Context ctx;
    bool cancelled = false;  // by the client: nothing more is sent for it
};

// A request this server sent the client.
struct Outgoing {
    // takeResponse sets done under mu, and then either error or result holds the client's answer.
    bool done = false;
    Json result;
    std::optional<RPCError> error;
};

}  // namespace

// The state of one run. Call threads hold it too, so it lives until the
// last of them lets go.
struct Connection : std::enable_shared_from_this<Connection> {
    // opts refers into the Server, which run keeps alive until every call has finished.
    Connection(const Server& s, std::FILE* o, int wake) : server(s), opts(s.options()), out(o), wakeFd(wake) {}

    const Server& server;
    const ServerOptions& opts;
    std::FILE* out;
    // run polls the read end of the same pipe, and any byte there ends its loop.
    int wakeFd;  // written to end the read loop

    std::mutex outMu;
    // Once this is set, send drops every later message, so the wake byte is written only once.
    bool writeFailed = false;

    std::mutex mu;
    std::condition_variable cv;
    bool initialized = false;
    std::string version;                                 // negotiated by initialize
    Json capabilities = Json::object();                  // declared by initialize
    // Keys are id.dump(), so the number 7 and the string "7" are separate calls.
    std::map<std::string, std::shared_ptr<Call>> calls;  // in flight, by their id's JSON text
    // The number of call threads not yet finished; waitIdle blocks until it reaches zero.
    int running = 0;
    // Ids for requests sent to the client start at 1 and only increase, so they do not repeat
    // within a run.
    std::int64_t nextID = 1;
    std::map<std::int64_t, std::shared_ptr<Outgoing>> outgoing;
    // Setting this wakes askClient waiters, so they stop waiting for answers that can no longer
    // arrive.
    bool closed = false;  // no more input will come

    void log(std::string_view s) const {
        if (opts.log) opts.log(s);
    }

    // One message, whole, on one line.
    void send(const Json& msg) {
        // The whole line is built before outMu is taken, and call threads never interleave parts
        // of their messages.
        std::string line = base::encodeJSON(msg);
        line += '\n';
        std::lock_guard lk(outMu);
        if (writeFailed) return;
        // The byte on wakeFd makes run's poll see the failure and stop reading.
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
            // The client stopped reading: nothing more can reach it.
            writeFailed = true;
            (void)!::write(wakeFd, "x", 1);
        }
    }

    // run calls this when the input ends.
    void close() {
        std::lock_guard lk(mu);
        closed = true;
        cv.notify_all();
    }

    // finish decrements running and notifies, so this returns once the last call has been answered
    // or dropped.
    void waitIdle() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return running == 0; });
    }

    void serveLine(std::string_view line) {
        // CRLF endings are accepted by dropping one trailing carriage return, and a blank or
        // whitespace-only line is skipped without a reply.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;
        auto msg = base::decodeJSON(line);
        if (!msg) {
            send(errorMessage(nullptr, {kParseError, "parse error: " + msg.error().message(), nullptr}));
            return;
        }
        try {
            serveMessage(*msg);
        } catch (const std::exception& e) {
            // A value of an unexpected type deep in a message; answered, never fatal.
            Json id = msg->is_object() ? msg->value("id", Json()) : Json();
            // The id is echoed only when it is a string or a number, the same rule serveMessage
            // applies.
            if (!id.is_string() && !id.is_number()) id = nullptr;
            send(errorMessage(id, {kInternalError, std::string("internal error: ") + e.what(), nullptr}));
        }
    }

    void serveMessage(const Json& m) {
        if (m.is_array()) {
            send(errorMessage(nullptr, {kInvalidRequest, "batches are not supported", nullptr}));
            return;
        }
        if (!m.is_object()) {
            send(errorMessage(nullptr, {kInvalidRequest, "a message must be a JSON object", nullptr}));
            return;
        }
        // A message without an id is a notification and gets no reply, unless jsonrpc is wrong and
        // it has no method either.
        bool hasID = m.contains("id");
        Json id = nullptr;
        if (hasID) {
            const Json& given = m["id"];
            if (!given.is_string() && !given.is_number()) {
                send(errorMessage(nullptr, {kInvalidRequest, "id must be a string or a number", nullptr}));
                return;
            }
            id = given;
        }
        auto method = m.find("method");
        // Example: {"method":"x"} without jsonrpc is logged and dropped, while {"id":1} without
        // jsonrpc gets an invalid-request error.
        if (m.value("jsonrpc", Json()) != "2.0") {
            if (hasID || method == m.end())
                send(errorMessage(id, {kInvalidRequest, "jsonrpc must be \"2.0\"", nullptr}));
            else
                log("ignoring a notification without jsonrpc \"2.0\"");
            return;
        }
        if (method == m.end()) {
            // An id together with result or error and no method is the client's answer to one of
            // askClient's requests.
            if (hasID && (m.contains("result") || m.contains("error"))) {
                takeResponse(m);
                return;
            }
            send(errorMessage(id, {kInvalidRequest, "a request needs a method", nullptr}));
            return;
        }
        if (!method->is_string()) {
            if (hasID) send(errorMessage(id, {kInvalidRequest, "method must be a string", nullptr}));
            return;
        }
        Json params = Json::object();
        // Absent or null params count as an empty object, while any other non-object is refused
        // for requests and dropped silently for notifications.
        if (auto p = m.find("params"); p != m.end() && !p->is_null()) {
            if (!p->is_object()) {
                if (hasID) send(errorMessage(id, {kInvalidParams, "params must be an object", nullptr}));
                return;
            }
            params = *p;
        }
        const std::string& name = method->get_ref<const std::string&>();
        if (!hasID) {
            notified(name, params);
            return;
        }
        // The era is settled before dispatch, so a bad _meta version fails even a ping.
        auto era = eraOf(params);
        if (!era) {
            send(errorMessage(id, era.error()));
            return;
        }
        requested(id, name, params, *era);
    }

    std::expected<Era, RPCError> eraOf(const Json& params) {
        Era era;
        auto meta = params.find("_meta");
        // A request counts as modern only when _meta holds the version key; without it the request
        // uses the connection's initialize state.
        if (meta != params.end() && meta->is_object() && meta->contains(kMetaVersion)) {
            const Json& v = (*meta)[kMetaVersion];
            if (!v.is_string())
                return std::unexpected(
                    RPCError{kInvalidParams, fmt::format("_meta {} must be a string", kMetaVersion), nullptr});
            // Example: a _meta version of 2025-11-25 is refused with -32022 and data listing all
            // three supported revisions, since only 2026-07-28 may be declared per request.
            if (v != kModernVersion)
                return std::unexpected(RPCError{kUnsupportedProtocolVersion, "Unsupported protocol version",
                                                Json{{"supported", supportedVersions()}, {"requested", v}}});
            auto caps = meta->find(kMetaCapabilities);
            if (caps == meta->end() || !caps->is_object())
                return std::unexpected(
                    RPCError{kInvalidParams,
                             fmt::format("_meta {} must be the client's capabilities", kMetaCapabilities), nullptr});
            era.modern = true;
            era.version = v.get<std::string>();
            era.capabilities = *caps;
            return era;
        }
        // A request before initialize is served too, as from a client that
        // declared nothing.
        std::lock_guard lk(mu);
        // These copies are taken under mu, so a concurrent initialize cannot change them partway
        // through a request.
        era.version = version;
        era.capabilities = capabilities;
        return era;
    }

    // A result as its era writes it: 2026-07-28 results say their type and
    // who answered.
    Json shaped(Json result, const Era& era) const {
        if (!era.modern) return result;
        // A result that already names its resultType, such as input_required, keeps it.
        if (!result.contains("resultType")) result["resultType"] = "complete";
        result["_meta"] = Json{{kMetaServerInfo, opts.info.toJSON()}};
        return result;
    }

    void requested(const Json& id, const std::string& method, const Json& params, const Era& era) {
        // initialize ignores the era, so it initializes the connection even when the request
        // carries modern _meta.
        if (method == "initialize") return initialize(id, params);
        if (method == "ping") return send(resultMessage(id, shaped(Json::object(), era)));
        if (method == "server/discover") {
            Json r{{"supportedVersions", supportedVersions()}, {"capabilities", serverCapabilities()}};
            if (!opts.instructions.empty()) r["instructions"] = opts.instructions;
            r["ttlMs"] = 0;
            r["cacheScope"] = "private";
            // The discovery result is always shaped as modern, even for an initialize-era or
            // uninitialized caller.
            Era modern = era;
            modern.modern = true;
            return send(resultMessage(id, shaped(std::move(r), modern)));
        }
        if (method == "tools/list") {
            // All tools fit on one page, so any non-null cursor is invalid.
            if (auto c = params.find("cursor"); c != params.end() && !c->is_null())
                return send(errorMessage(id, {kInvalidParams, "invalid cursor: the list has one page", nullptr}));
            Json tools = Json::array();
            // Tools are listed in the order addTool received them.
            for (const auto& t : server.tools()) tools.push_back(t.toJSON());
            Json r{{"tools", std::move(tools)}};
            if (era.modern) {
                r["ttlMs"] = 0;
                r["cacheScope"] = "private";
            }
            return send(resultMessage(id, shaped(std::move(r), era)));
        }
        if (method == "tools/call") return startCall(id, params, era);
        send(errorMessage(id, {kMethodNotFound, "method not found: " + method, nullptr}));
    }

    static Json serverCapabilities() { return Json{{"tools", Json::object()}}; }

    // Only the first initialize is accepted, and a second one is still checked for valid params
    // before it is refused.
    void initialize(const Json& id, const Json& params) {
        auto v = params.find("protocolVersion");
        if (v == params.end() || !v->is_string())
            return send(errorMessage(id, {kInvalidParams, "initialize needs a protocolVersion", nullptr}));
        // Missing capabilities default to an empty object, and an explicit null is treated the
        // same way.
        Json caps = params.value("capabilities", Json::object());
        if (caps.is_null()) caps = Json::object();
        if (!caps.is_object())
            return send(errorMessage(id, {kInvalidParams, "capabilities must be an object", nullptr}));
        // Example: a request for 2025-06-18 agrees to 2025-06-18, while an unknown revision agrees
        // to 2025-11-25.
        std::string agreed = negotiateVersion(v->get<std::string>());
        {
            std::lock_guard lk(mu);
            if (initialized)
                return send(errorMessage(id, {kInvalidRequest, "the connection is initialized already", nullptr}));
            initialized = true;
            version = agreed;
            capabilities = caps;
        }
        Json r{{"protocolVersion", agreed}, {"capabilities", serverCapabilities()}, {"serverInfo", opts.info.toJSON()}};
        if (!opts.instructions.empty()) r["instructions"] = opts.instructions;
        send(resultMessage(id, std::move(r)));
    }

    void notified(const std::string& method, const Json& params) {
        if (method != "notifications/cancelled") return;  // initialized and the rest need nothing
        auto rid = params.find("requestId");
        if (rid == params.end()) return;
        std::shared_ptr<Call> call;
        {
            std::lock_guard lk(mu);
            // This lookup uses the same dump() key as startCall, so requestId must match the
            // call's id in type as well as in value.
            auto it = calls.find(rid->dump());
            if (it == calls.end()) return;  // answered already, or never made
            call = it->second;
            // The flag is set under mu. finish either sees it and stays silent, or has already
            // removed the call, in which case the find above fails.
            call->cancelled = true;
        }
        // The context is cancelled after mu is released, because askClient's cancel hook locks mu
        // itself.
        call->ctx.cancel();
    }

    void takeResponse(const Json& m) {
        const Json& id = m["id"];
        std::lock_guard lk(mu);
        // Only integer ids can match askClient's numbering. A string id, or an id whose waiter has
        // already given up, is logged and ignored.
        auto it = id.is_number_integer() ? outgoing.find(id.get<std::int64_t>()) : outgoing.end();
        if (it == outgoing.end()) {
            log(fmt::format("ignoring a response to request {}, which is not waiting", id.dump()));
            return;
        }
        auto& o = *it->second;
        o.done = true;
        if (auto e = m.find("error"); e != m.end()) {
            // The client's code and message replace these defaults only when they have the right
            // types.
            RPCError err{kInternalError, "the client answered with an error", nullptr};
            if (e->is_object()) {
                if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) err.code = c->get<int>();
                if (auto s = e->find("message"); s != e->end() && s->is_string()) err.message = s->get<std::string>();
            }
            o.error = std::move(err);
        } else {
            // The result may be any JSON value, null included.
            o.result = m["result"];
        }
        cv.notify_all();
    }

    void startCall(const Json& id, const Json& params, const Era& era) {
        auto name = params.find("name");
        if (name == params.end() || !name->is_string())
            return send(errorMessage(id, {kInvalidParams, "tools/call needs the tool's name", nullptr}));
        const Tool* tool = nullptr;
        const auto& wanted = name->get_ref<const std::string&>();
        // With duplicate names the tool added last wins, because the loop does not stop at a
        // match.
        for (const auto& t : server.tools())
            if (t.name == wanted) tool = &t;
        if (!tool)
            return send(errorMessage(id, {kInvalidParams, "unknown tool: " + name->get<std::string>(), nullptr}));

        CallRequest req;
        req.name = tool->name;
        req.protocolVersion = era.version;
        req.clientCapabilities = era.capabilities;
        if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
            if (!a->is_object())
                return send(errorMessage(id, {kInvalidParams, "arguments must be an object", nullptr}));
            req.arguments = *a;
        }
        if (auto r = params.find("inputResponses"); r != params.end() && !r->is_null()) {
            if (!r->is_object())
                return send(errorMessage(id, {kInvalidParams, "inputResponses must be an object", nullptr}));
            req.inputResponses = *r;
        }
        if (auto s = params.find("requestState"); s != params.end() && !s->is_null()) {
            if (!s->is_string())
                return send(errorMessage(id, {kInvalidParams, "requestState must be a string", nullptr}));
            req.requestState = s->get<std::string>();
        }

        // The id's JSON text keys the call, and a call still running under the same id makes the
        // new one fail.
        std::string key = id.dump();
        std::shared_ptr<Call> call;
        {
            std::lock_guard lk(mu);
            if (calls.contains(key))
                return send(errorMessage(id, {kInvalidRequest, "request id " + key + " is in use", nullptr}));
            // running is raised under the same lock that registers the call, so waitIdle cannot
            // return between registration and the thread's start.
            call = std::make_shared<Call>(Call{callContext(), false});
            calls.emplace(key, call);
            running++;
        }
        try {
            // The thread gets copies of the tool, the request and the era, plus a shared_ptr that
            // keeps the connection alive for as long as the thread runs.
            std::thread(&Connection::runCall, shared_from_this(), id, key, call, *tool, std::move(req), era).detach();
        } catch (const std::system_error& e) {
            // Even when no thread starts, finish removes the call and decrements running, so
            // waitIdle does not hang.
            finish(key, call,
                   errorMessage(id, {kInternalError, fmt::format("cannot start the call: {}", e.what()), nullptr}));
        }
    }

    base::Context runCtx = base::Context::background();
    // runCtx is assigned by run before any input is read, so every call context derives from the
    // run's context.
    base::Context callContext() const { return runCtx.withCancel(); }

    void runCall(Json id, std::string key, std::shared_ptr<Call> call, Tool tool, CallRequest req, Era era) {
        Json msg;
        try {
            ToolResult r = callTool(call->ctx, tool, req, era);
            msg = resultMessage(id, shaped(resultJSON(r, era), era));
        } catch (const std::exception& e) {
            // A handler that throws yields an internal-error reply, and the process keeps running.
            msg = errorMessage(id, {kInternalError, std::string("internal error: ") + e.what(), nullptr});
        }
        finish(key, call, msg);
    }

    // Answers a call (unless the client cancelled it) and lets the run end
    // once none is left.
    void finish(const std::string& key, const std::shared_ptr<Call>& call, const Json& msg) {
        bool cancelled;
        {
            std::lock_guard lk(mu);
            // The call is removed before sending, so a cancel arriving after this point finds
            // nothing and is ignored.
            calls.erase(key);
            cancelled = call->cancelled;
        }
        if (!cancelled) send(msg);
        std::lock_guard lk(mu);
        // running drops only after the answer is sent, so run cannot finish while a reply is still
        // being written.
        running--;
        cv.notify_all();
    }

    // A client of the initialize era cannot take a pending result: the
    // server asks it for each input itself and calls the tool again with the
    // answers, as a 2026-07-28 client would have.
    ToolResult callTool(const base::Context& ctx, const Tool& tool, CallRequest& req, const Era& era) {
        ToolResult r = tool.handler(ctx, req);
        // The loop runs only for initialize-era clients and stops once the call's context is done.
        // With a limit of N, the handler runs at most N+1 times.
        for (int round = 1; r.pending() && !era.modern && !ctx.done(); round++) {
            if (round > kMaxInputRounds)
                return ToolResult::error(
                    fmt::format("the tool asked for input {} times in one call; giving up", kMaxInputRounds));
            Json answers = Json::object();
            if (r.inputRequests.is_object()) {
                for (const auto& [key, ask] : r.inputRequests.items()) {
                    std::string method = ask.value("method", "");
                    Json params = ask.value("params", Json::object());
                    // 2025-06-18 forms have no mode.
                    if (method == "elicitation/create" && era.version == "2025-06-18") params.erase("mode");
                    // An error reply from the client counts as an answer here; got fails only when
                    // the input is closed or the call is cancelled.
                    auto got = askClient(ctx, method, params);
                    if (!got)
                        return ToolResult::error(fmt::format("the client did not answer {}: {}", method, got.error()));
                    answers[key] = std::move(*got);
                }
            }
            // Each round replaces the earlier answers, so the handler sees only the latest round's
            // responses and the state it returned.
            req.inputResponses = std::move(answers);
            req.requestState = r.requestState;
            r = tool.handler(ctx, req);
        }
        // Still pending with an older client here means the context ended, so the call is reported
        // as cancelled.
        if (r.pending() && !era.modern) return ToolResult::error("the tool call was cancelled");
        return r;
    }

    static Json resultJSON(const ToolResult& r, const Era& era) {
        // A pending result becomes input_required only for a modern client; for the others
        // callTool has already resolved it or turned it into an error.
        if (r.pending() && era.modern) {
            Json j{{"resultType", "input_required"}};
            if (r.inputRequests.is_object()) j["inputRequests"] = r.inputRequests;
            if (r.requestState) j["requestState"] = *r.requestState;
            return j;
        }
        Json j{{"content", r.content}};
        if (r.structuredContent) j["structuredContent"] = *r.structuredContent;
        if (r.isError) j["isError"] = true;
        return j;
    }

    // Sends the client a request and waits for its answer (its result, or
    // its error as {"error": {code, message}}), the call's end or the end of
    // the input.
    std::expected<Json, std::string> askClient(const base::Context& ctx, const std::string& method,
                                               const Json& params) {
        auto o = std::make_shared<Outgoing>();
        std::int64_t id;
        {
            std::lock_guard lk(mu);
            if (closed) return std::unexpected("the client closed the connection");
            id = nextID++;
            outgoing.emplace(id, o);
        }
        // The Outgoing is registered before this send, so an answer that arrives quickly is still
        // kept.
        send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        auto self = shared_from_this();
        // The hook only wakes the waiter, and the wait predicate then sees ctx.done(); hook lives
        // until askClient returns.
        auto hook = ctx.onCancel([self] {
            std::lock_guard lk(self->mu);
            self->cv.notify_all();
        });
        std::unique_lock lk(mu);
        // The wait ends on an answer, the end of input or the call's cancellation, and the lines
        // below check them in that order.
        cv.wait(lk, [&] { return o->done || closed || ctx.done(); });
        // The entry is removed on every path, so takeResponse logs and ignores any late answer.
        outgoing.erase(id);
        if (o->done) {
            // A client that could not answer still answered: the tool sees
            // the error in place of a result and decides (a change is then
            // refused, naming what to run instead).
            if (o->error) return Json{{"error", {{"code", o->error->code}, {"message", o->error->message}}}};
            return o->result;
        }
        bool ended = ctx.done();
        lk.unlock();
        if (ended) {
            // Only a cancellation tells the client to drop the request; when the input has ended,
            // nothing is sent.
            send(Json{{"jsonrpc", "2.0"},
                      {"method", "notifications/cancelled"},
                      {"params", {{"requestId", id}, {"reason", "the tool call was cancelled"}}}});
            return std::unexpected("the tool call was cancelled");
        }
        return std::unexpected("the client closed the connection");
    }
};

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {}
Server::~Server() = default;

void Server::addTool(Tool t) { tools_.push_back(std::move(t)); }

base::Status Server::run(const base::Context& ctx, int inFd, std::FILE* out) const {
    // A client that goes away must end the run, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    int wake[2];
    // Both the cancel hook and send write to this pipe to wake poll.
    if (::pipe2(wake, O_CLOEXEC) != 0) return base::failf("mcp: {}", std::strerror(errno));
    auto conn = std::make_shared<Connection>(*this, out, wake[1]);
    conn->runCtx = ctx;
    auto hook = ctx.onCancel([w = wake[1]] { (void)!::write(w, "x", 1); });

    base::Status status;
    std::string line;
    bool skipping = false;  // the rest of a line that is too long
    const std::size_t max = opts_.maxMessageBytes;
    // A line may be split across reads; line holds the part seen so far, capped at max bytes.
    auto feed = [&](std::string_view data) {
        while (!data.empty()) {
            auto nl = data.find('\n');
            std::string_view piece = data.substr(0, nl);
            if (skipping) {
                if (nl == std::string_view::npos) return;
                skipping = false;
            } else if (line.size() + piece.size() > max) {
                conn->send(errorMessage(
                    nullptr, {kInvalidRequest, fmt::format("message too large: more than {} bytes", max), nullptr}));
                line.clear();
                if (nl == std::string_view::npos) {
                    skipping = true;
                    return;
                }
            } else {
                line.append(piece);
                if (nl == std::string_view::npos) return;
                conn->serveLine(line);
                line.clear();
            }
            // Each branch returns when nl is npos, so nl + 1 is used only with a real newline.
            data.remove_prefix(nl + 1);
        }
    };

    std::vector<char> buf(64 * 1024);
    for (;;) {
        pollfd fds[2] = {{inFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // poll has no timeout and returns on input, on a wake byte or on an error.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            status = base::failf("mcp: waiting for input: {}", std::strerror(errno));
            break;
        }
        // The wake pipe is checked before reading, so a cancel ends the run even when input is
        // also ready.
        if (fds[1].revents) break;  // cancelled, or the output is gone
        ssize_t n = ::read(inFd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            status = base::failf("mcp: reading the input: {}", std::strerror(errno));
            break;
        }
        if (n == 0) {
            // A last message without its line feed still counts.
            if (!skipping && !line.empty()) conn->serveLine(line);
            break;
        }
        feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    // Closing wakes call threads waiting in askClient, so waitIdle can finish instead of waiting
    // for answers that will never be read.
    conn->close();
    conn->waitIdle();
    // The hook is dropped before the pipe closes, so a late cancel cannot write to a closed
    // descriptor.
    hook.reset();
    ::close(wake[0]);
    // Call threads may still hold the connection for a moment after their
    // last answer; they only release it, and never write to wake[1] then.
    ::close(wake[1]);
    return status;
}

}  // namespace mcp

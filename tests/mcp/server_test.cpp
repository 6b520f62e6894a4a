// The server layer in process: framing and the JSON-RPC errors a client
// expects, both eras' lifecycles, tools over records, concurrent calls,
// cancellation, the end of the input, and the input round trip.
#include <atomic>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "mcp/server.h"
#include "mcp/tool.h"
#include "peer.h"

namespace {

using base::Json;
using testmcp::modernMeta;
using testmcp::Peer;
using testmcp::request;
using namespace std::chrono_literals;

// Input record of the echo tool: fields() pairs each member with its JSON key, and the tools/list
// test expects the listed input schema to equal schemaOf of this type.
struct echoIn {
    std::string text;
    static constexpr auto fields() { return std::tuple{base::field("text", &echoIn::text).doc("what to say back")}; }
};
// Output record shared by every tool in these tests; a reply that leaves words default-built
// serializes it as null, as in {"said":"hi","words":null}.
struct echoOut {
    std::string said;
    base::List<std::string> words;  // null when never filled
    static constexpr auto fields() {
        return std::tuple{base::field("said", &echoOut::said), base::field("words", &echoOut::words)};
    }
};
// Record with an empty field tuple, for tools that take no arguments; calls to them send an empty
// arguments object.
struct noArgs {
    static constexpr auto fields() { return std::tuple<>{}; }
};

// maxMessageBytes of 1024 is the limit the too-long-line test measures against, and info and
// instructions are the values initialize and server/discover are expected to echo back.
mcp::ServerOptions options() {
    return {.info = {"demo", "Demo server", "1.2.3"}, .instructions = "Use echo.", .log = {}, .maxMessageBytes = 1024};
}

// A server with one tool, echo; tests add their own.
class ServerTest : public ::testing::Test {
protected:
    // Registers echo before any test adds its own tools; the handler counts each run in echoes so
    // tests can prove that refused calls never reached it.
    ServerTest() : server(options()) {
        server.addTool(mcp::typedTool<echoIn, echoOut>(
            "echo", "Say it back.", {.readOnlyHint = true, .openWorldHint = false},
            [this](const base::Context&, const mcp::CallRequest*, const echoIn& in) -> mcp::Outcome<echoOut> {
                // Atomic because calls may run concurrently on the server.
                echoes++;
                // A base::fail outcome becomes a tool result with isError true and the failure
                // text as its content, not a JSON-RPC error.
                if (in.text == "fail") return base::fail("it failed");
                return mcp::Reply<echoOut>{.out = {in.text, {}}};
            }));
    }
    // Builds a tools/call request; each key of extra is copied into params, so tests can add
    // _meta, inputResponses or requestState, while the default null extra adds nothing.
    static Json call(const Json& id, const std::string& name, Json args = Json::object(), Json extra = {}) {
        Json params{{"name", name}, {"arguments", std::move(args)}};
        if (extra.is_object())
            for (auto& [k, v] : extra.items()) params[k] = v;
        return request(id, "tools/call", std::move(params));
    }
    // Every initialize uses id 0; caps becomes the client's declared capabilities, e.g.
    // elicitation to let the server ask questions.
    static Json initialize(const std::string& version, Json caps = Json::object()) {
        return request(
            0, "initialize",
            {{"protocolVersion", version}, {"capabilities", caps}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    }
    // The next message is the answer to a ping: nothing else came before it.
    static void expectOnlyPingNext(Peer& p, int id) {
        // Because the ping is sent after the earlier traffic and must be the very next message,
        // any extra reply, stray notification or late answer would show up here instead.
        p.send(request(id, "ping"));
        Json m = p.next();
        EXPECT_EQ(m["id"], id) << m.dump();
        EXPECT_EQ(m["result"], Json::object()) << m.dump();
    }

    mcp::Server server;
    std::atomic<int> echoes{0};
};

TEST_F(ServerTest, BadMessagesGetTheErrorsAClientExpects) {
    // line is sent verbatim; id is the id the error must carry, null where the message has no
    // readable id.
    struct Case {
        std::string line;
        int code;
        Json id;
    };
    // A batch array and a bare number are refused whole with a null id; an object id is not a
    // valid id, so it is answered with null, while id "x" is kept even though the method is not a
    // string.
    std::vector<Case> cases = {
        {"{not json", mcp::kParseError, nullptr},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", mcp::kInvalidRequest, nullptr},
        {"42", mcp::kInvalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":1})", mcp::kInvalidRequest, 1},
        {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", mcp::kInvalidRequest, 2},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", mcp::kInvalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":"x","method":7})", mcp::kInvalidRequest, "x"},
        {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", mcp::kMethodNotFound, 3},
        {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[1]})", mcp::kInvalidParams, 4},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})", mcp::kInvalidParams, 5},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"arguments":{}}})", mcp::kInvalidParams, 6},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
         mcp::kInvalidParams, 7},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","requestState":5}})",
         mcp::kInvalidParams, 8},
        {R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"capabilities":{}}})", mcp::kInvalidParams, 9},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":{"cursor":"next"}})", mcp::kInvalidParams, 10},
    };
    Peer p(server);
    int ping = 100;
    // Each bad line must get exactly one error reply, which the ping after it confirms before the
    // next case.
    for (const auto& c : cases) {
        p.send(c.line);
        Json m = p.next();
        EXPECT_EQ(m["jsonrpc"], "2.0") << c.line;
        EXPECT_EQ(m["id"], c.id) << c.line;
        EXPECT_EQ(m["error"]["code"], c.code) << c.line << " -> " << m.dump();
        EXPECT_TRUE(m["error"]["message"].is_string()) << c.line;
        expectOnlyPingNext(p, ping++);
    }
    // Notifications are never answered, known or not; blank lines are not
    // messages.
    p.send(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
    // A cancellation for an id that was never sent is ignored like any other notification.
    p.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
    // Whitespace-only input must produce no reply at all.
    p.send("   ");
    expectOnlyPingNext(p, ping++);
    EXPECT_TRUE(p.wait());
}

// Sent as 700 bytes and then 5000 plus a line feed, the line totals 5700 bytes, over the 1024
// limit, so it is refused with a null id because its id is never read.
TEST_F(ServerTest, ATooLongLineIsRefusedAndTheNextOneServed) {
    Peer p(server);
    // Sent in pieces, as a pipe delivers it: the server must not keep it.
    p.sendRaw(std::string(700, 'x'));
    p.sendRaw(std::string(5000, 'y') + "\n");
    Json m = p.next();
    EXPECT_EQ(m["error"]["code"], mcp::kInvalidRequest);
    EXPECT_EQ(m["error"]["message"], "message too large: more than 1024 bytes");
    EXPECT_EQ(m["id"], nullptr);
    // The ping proves the server resynchronized at the line feed and did not treat the tail as a
    // new message.
    expectOnlyPingNext(p, 1);
    // A line at the limit is served.
    std::string padded = request(2, "ping").dump();
    // Spaces go before the closing brace, and the 11-character ,"pad":null follows them: for a
    // dump of n bytes that is n + (1024 - n - 11) + 11 = 1024.
    padded.insert(padded.size() - 1, std::string(1024 - padded.size() - 11, ' '));
    padded.insert(padded.size() - 1, R"(,"pad":null)");
    // Guards the arithmetic above so the test really checks a line of exactly the limit.
    ASSERT_EQ(padded.size(), 1024u);
    p.send(padded);
    EXPECT_EQ(p.next()["id"], 2);
}

TEST_F(ServerTest, InitializeNegotiatesTheVersion) {
    struct Case {
        std::string asked, answered;
    };
    // A version the server supports is answered as asked; 2026-07-28 and 2024-11-05 both get
    // 2025-11-25 instead.
    for (const auto& c : std::vector<Case>{{"2025-06-18", "2025-06-18"},
                                           {"2025-11-25", "2025-11-25"},
                                           {"2026-07-28", "2025-11-25"},  // that revision has no initialize
                                           {"2024-11-05", "2025-11-25"}}) {
        // A fresh Peer per case, so each case starts from an uninitialized session.
        Peer p(server);
        p.send(initialize(c.asked));
        Json r = p.next()["result"];
        EXPECT_EQ(r["protocolVersion"], c.answered) << c.asked;
        EXPECT_EQ(r["serverInfo"], Json::parse(R"({"name":"demo","title":"Demo server","version":"1.2.3"})"));
        EXPECT_EQ(r["instructions"], "Use echo.");
        EXPECT_EQ(r["capabilities"], Json::parse(R"({"tools":{}})"));
        // Initialize-era results carry no resultType, unlike the requests that send modern _meta.
        EXPECT_FALSE(r.contains("resultType"));
        p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        // A second initialize after the session is set up is refused as an invalid request.
        p.send(initialize(c.asked));
        EXPECT_EQ(p.next()["error"]["code"], mcp::kInvalidRequest);
    }
}

TEST_F(ServerTest, ToolsAreListedWithSchemasFromTheirRecords) {
    Peer p(server);
    p.send(request(1, "tools/list"));
    Json r = p.next()["result"];
    ASSERT_EQ(r["tools"].size(), 1u);
    Json tool = r["tools"][0];
    EXPECT_EQ(tool["name"], "echo");
    EXPECT_EQ(tool["description"], "Say it back.");
    EXPECT_EQ(tool["inputSchema"], base::schemaOf<echoIn>());
    EXPECT_EQ(tool["outputSchema"], base::schemaOf<echoOut>());
    EXPECT_EQ(tool["annotations"], Json::parse(R"({"readOnlyHint":true,"openWorldHint":false})"));
    EXPECT_FALSE(r.contains("resultType"));

    // 2026-07-28: the same tools, the result typed and cacheable.
    p.send(request(2, "tools/list", {{"_meta", modernMeta()}}));
    Json m = p.next()["result"];
    EXPECT_EQ(m["tools"], r["tools"]);
    EXPECT_EQ(m["resultType"], "complete");
    EXPECT_EQ(m["ttlMs"], 0);
    EXPECT_EQ(m["cacheScope"], "private");
    EXPECT_EQ(m["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "demo");
}

TEST_F(ServerTest, ACallAnswersItsRecordOrItsError) {
    Peer p(server);
    p.send(call(1, "echo", {{"text", "hi"}}));
    Json r = p.next()["result"];
    // structuredContent holds the output record, and content repeats it as a single text item
    // containing the record's JSON.
    EXPECT_EQ(r["structuredContent"], Json::parse(R"({"said":"hi","words":null})"));
    EXPECT_EQ(r["content"], Json::parse(R"([{"type":"text","text":"{\"said\":\"hi\",\"words\":null}"}])"));
    EXPECT_FALSE(r.contains("isError"));

    p.send(call(2, "echo", {{"text", "fail"}}));
    r = p.next()["result"];
    // A failing handler yields only the failure text with isError, with no structuredContent.
    EXPECT_EQ(r, Json::parse(R"({"content":[{"type":"text","text":"it failed"}],"isError":true})"));

    // Arguments that do not fit the record stop the call before its handler.
    int before = echoes;
    for (Json args : {Json::object(), Json{{"text", 1}}, Json{{"text", "a"}, {"loud", true}}}) {
        p.send(call(3, "echo", args));
        r = p.next()["result"];
        EXPECT_EQ(r["isError"], true) << args.dump();
        EXPECT_TRUE(r["content"][0]["text"].get<std::string>().starts_with("invalid arguments: json: ")) << r.dump();
    }
    EXPECT_EQ(echoes, before);
}

TEST_F(ServerTest, ModernRequestsCarryTheirVersionAndCapabilities) {
    Peer p(server);
    // server/discover is asked with a string id and modern _meta; its answer lists all three
    // supported versions, newest first.
    p.send(request("d", "server/discover", {{"_meta", modernMeta()}}));
    Json r = p.next()["result"];
    EXPECT_EQ(r["resultType"], "complete");
    EXPECT_EQ(r["supportedVersions"], Json::parse(R"(["2026-07-28","2025-11-25","2025-06-18"])"));
    EXPECT_EQ(r["capabilities"], Json::parse(R"({"tools":{}})"));
    EXPECT_EQ(r["instructions"], "Use echo.");
    EXPECT_EQ(r["_meta"]["io.modelcontextprotocol/serverInfo"]["version"], "1.2.3");

    p.send(call(1, "echo", {{"text", "hi"}}, {{"_meta", modernMeta()}}));
    r = p.next()["result"];
    EXPECT_EQ(r["resultType"], "complete");
    EXPECT_EQ(r["structuredContent"]["said"], "hi");

    // A protocol version newer than any supported one is refused with kUnsupportedProtocolVersion,
    // and the error data lists what is supported next to what was requested.
    Json future = modernMeta();
    future["io.modelcontextprotocol/protocolVersion"] = "2099-01-01";
    p.send(call(2, "echo", {{"text", "hi"}}, {{"_meta", future}}));
    Json e = p.next()["error"];
    EXPECT_EQ(e["code"], mcp::kUnsupportedProtocolVersion);
    EXPECT_EQ(e["data"],
              Json::parse(R"({"supported":["2026-07-28","2025-11-25","2025-06-18"],"requested":"2099-01-01"})"));

    // A modern _meta that names the version but carries no client capabilities is refused as
    // invalid params, even for ping.
    Json noCaps{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
    p.send(request(3, "ping", {{"_meta", noCaps}}));
    EXPECT_EQ(p.next()["error"]["code"], mcp::kInvalidParams);
    // Only call 1 reached echo; the call with the 2099 version was refused before its handler.
    EXPECT_EQ(echoes, 1);
}

TEST_F(ServerTest, CallsRunConcurrently) {
    // The first call can only end once the second has run: served one after
    // the other, they would never answer.
    std::promise<void> opened;
    // A shared_future, copied into the handler, lets wait block until open sets the promise.
    auto gate = opened.get_future().share();
    server.addTool(mcp::typedTool<noArgs, echoOut>(
        "wait", "", {}, [gate](const base::Context&, const mcp::CallRequest*, const noArgs&) -> mcp::Outcome<echoOut> {
            // The 5s bound makes a server that runs calls one at a time fail this test instead of
            // hanging it.
            if (gate.wait_for(5s) != std::future_status::ready) return base::fail("never opened");
            return mcp::Reply<echoOut>{.out = {"waited", {}}};
        }));
    server.addTool(mcp::typedTool<noArgs, echoOut>(
        "open", "", {},
        [&opened](const base::Context&, const mcp::CallRequest*, const noArgs&) -> mcp::Outcome<echoOut> {
            opened.set_value();
            return mcp::Reply<echoOut>{.out = {"opened", {}}};
        }));
    Peer p(server);
    p.send(call("a", "wait"));
    p.send(call("b", "open"));
    std::map<std::string, std::string> said;
    // Answers may come in either order, so they are collected by id.
    for (int i = 0; i < 2; i++) {
        Json m = p.next();
        said[m["id"].get<std::string>()] = m["result"]["structuredContent"]["said"];
    }
    EXPECT_EQ(said, (std::map<std::string, std::string>{{"a", "waited"}, {"b", "opened"}}));
}

TEST_F(ServerTest, ACancelledCallStopsAndIsNeverAnswered) {
    std::atomic<bool> sawCancel{false};
    server.addTool(mcp::typedTool<noArgs, echoOut>(
        "block", "", {},
        [&sawCancel](const base::Context& ctx, const mcp::CallRequest*, const noArgs&) -> mcp::Outcome<echoOut> {
            // The handler sleeps far longer than the test runs; the cancellation notification must
            // end the sleep early, which done() then reports.
            ctx.sleepFor(10s);
            sawCancel = ctx.done();
            return base::fail("cancelled");
        }));
    Peer p(server);
    p.send(call(7, "block"));
    p.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})");
    // The ping answer coming next shows call 7 was not answered before it.
    expectOnlyPingNext(p, 8);
    EXPECT_TRUE(p.wait());
    EXPECT_TRUE(sawCancel);
    // No late answer to call 7 may appear, even though its handler returned a failure.
    EXPECT_FALSE(p.within(100ms).has_value());
}

TEST_F(ServerTest, TheEndOfInputWaitsForCallsInFlight) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    server.addTool(mcp::typedTool<noArgs, echoOut>(
        "slow", "", {}, [gate](const base::Context&, const mcp::CallRequest*, const noArgs&) -> mcp::Outcome<echoOut> {
            gate.wait();
            return mcp::Reply<echoOut>{.out = {"done", {}}};
        }));
    Peer p(server);
    // slow blocks on the gate, so it is still running when the input ends.
    p.send(call(1, "slow"));
    // The last message may come without its line feed.
    p.sendRaw(call(2, "echo", {{"text", "last"}}).dump());
    p.closeInput();
    // The echo answer comes first while slow is still held, and nothing else comes within 50ms.
    EXPECT_EQ(p.next()["id"], 2);
    EXPECT_FALSE(p.within(50ms).has_value());
    // Releasing the gate lets slow answer; only then may the run finish.
    release.set_value();
    EXPECT_EQ(p.next()["result"]["structuredContent"]["said"], "done");
    EXPECT_TRUE(p.wait());
}

// A tool that needs the person's yes: pending until the call carries the
// answer, then it says what the person did and which state came back.
class InputTest : public ServerTest {
protected:
    InputTest() {
        server.addTool(mcp::typedTool<noArgs, echoOut>(
            "confirm", "", {},
            [this](const base::Context&, const mcp::CallRequest* req, const noArgs&) -> mcp::Outcome<echoOut> {
                // Counts each run of the handler; one question and answer with the client takes
                // two runs.
                rounds++;
                // Null while the call carries no response under the key ok, which is when the tool
                // asks.
                const Json* answer = req->inputResponse("ok");
                if (!answer) {
                    Json ask{{"ok",
                              {{"method", "elicitation/create"},
                               {"params",
                                {{"mode", "form"},
                                 {"message", "Go?"},
                                 {"requestedSchema", {{"type", "object"}, {"properties", Json::object()}}}}}}}};
                    // A pending result: one input request keyed ok, plus the state s1 that must
                    // come back with the answer.
                    return mcp::Reply<echoOut>{.ready = mcp::ToolResult::inputRequired(ask, "s1")};
                }
                // The said text is the answer's action, a space and the returned state, e.g.
                // accept and s1 give "accept s1".
                return mcp::Reply<echoOut>{
                    .out = {answer->value("action", "") + " " + req->requestState.value_or(""), {}}};
            }));
    }
    std::atomic<int> rounds{0};
};

TEST_F(InputTest, AModernClientGetsThePendingResultAndCallsAgain) {
    Peer p(server);
    // The client declares elicitation inside its modern _meta, so the pending result itself goes
    // back to it.
    Json meta = modernMeta({{"elicitation", Json::object()}});
    p.send(call(1, "confirm", Json::object(), {{"_meta", meta}}));
    Json r = p.next()["result"];
    EXPECT_EQ(r["resultType"], "input_required");
    EXPECT_EQ(r["requestState"], "s1");
    EXPECT_EQ(r["inputRequests"]["ok"]["method"], "elicitation/create");
    EXPECT_FALSE(r.contains("content"));

    // The second call returns the answer under the same key ok together with the state s1.
    p.send(call(2, "confirm", Json::object(),
                {{"_meta", meta}, {"inputResponses", {{"ok", {{"action", "accept"}}}}}, {"requestState", "s1"}}));
    r = p.next()["result"];
    EXPECT_EQ(r["resultType"], "complete");
    EXPECT_EQ(r["structuredContent"]["said"], "accept s1");
}

TEST_F(InputTest, AnInitializeClientIsAskedByTheServer) {
    for (std::string version : {"2025-11-25", "2025-06-18"}) {
        // Reset per version, since both rounds of each version are counted.
        rounds = 0;
        Peer p(server);
        p.send(initialize(version, {{"elicitation", Json::object()}}));
        p.next();
        // For an initialize-era client the server itself sends elicitation/create, and the tool's
        // second run happens only after the client answers.
        p.send(call(1, "confirm"));
        Json ask = p.next();
        EXPECT_EQ(ask["method"], "elicitation/create") << version;
        EXPECT_EQ(ask["params"]["message"], "Go?");
        // Forms of 2025-06-18 have no mode.
        EXPECT_EQ(ask["params"].contains("mode"), version == "2025-11-25") << version;
        // The answer reuses the id of the server's own request.
        p.send(Json{{"jsonrpc", "2.0"}, {"id", ask["id"]}, {"result", {{"action", "decline"}}}});
        Json r = p.next();
        EXPECT_EQ(r["id"], 1);
        // The state s1 reaches the second run although this client never saw it.
        EXPECT_EQ(r["result"]["structuredContent"]["said"], "decline s1") << version;
        EXPECT_EQ(rounds, 2);
    }
}

TEST_F(InputTest, AClientErrorIsItsAnswerAndACancelEndsTheAsking) {
    Peer p(server);
    p.send(initialize("2025-11-25", {{"elicitation", Json::object()}}));
    p.next();
    p.send(call(1, "confirm"));
    Json ask = p.next();
    // The client's error is the answer the tool gets: no action taken.
    p.send(Json{{"jsonrpc", "2.0"}, {"id", ask["id"]}, {"error", {{"code", -32600}, {"message", "no forms here"}}}});
    Json r = p.next()["result"];
    // An error reply has no action, so the tool builds an empty action, a space and s1: " s1".
    EXPECT_EQ(r["structuredContent"]["said"], " s1") << r.dump();
    EXPECT_EQ(rounds, 2);

    p.send(call(2, "confirm"));
    ask = p.next();
    // Cancelling call 2 makes the server withdraw its own pending question with a cancellation
    // that carries the question's id.
    p.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    Json cancel = p.next();
    EXPECT_EQ(cancel["method"], "notifications/cancelled");
    EXPECT_EQ(cancel["params"]["requestId"], ask["id"]);
    // A late answer to the withdrawn question is ignored.
    p.send(Json{{"jsonrpc", "2.0"}, {"id", ask["id"]}, {"result", {{"action", "accept"}}}});
    // The late answer must produce no message before the ping's answer.
    expectOnlyPingNext(p, 3);
}

TEST_F(InputTest, TheEndOfInputEndsAQuestionInFlight) {
    Peer p(server);
    p.send(initialize("2025-11-25", {{"elicitation", Json::object()}}));
    p.next();
    p.send(call(1, "confirm"));
    EXPECT_EQ(p.next()["method"], "elicitation/create");
    p.closeInput();
    // Closing the input ends the pending question, and the tool's result then carries this text.
    Json r = p.next()["result"];
    EXPECT_EQ(r["content"][0]["text"],
              "the client did not answer elicitation/create: the client closed the connection");
    EXPECT_TRUE(p.wait());
}

TEST(ServerRun, ACancelledContextEndsTheRun) {
    mcp::Server server(options());
    // A cancellable context handed to the Peer; cancelling it must end the run while the input is
    // still open.
    auto ctx = base::Context::background().withCancel();
    Peer p(server, ctx);
    p.send(request(1, "ping"));
    EXPECT_EQ(p.next()["id"], 1);
    ctx.cancel();
    EXPECT_TRUE(p.wait(false));
}

}  // namespace

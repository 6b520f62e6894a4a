// `ruvictl mcp` as a client starts it, fed raw lines: bad input is answered
// and the server goes on, the end of its input ends it once the calls in
// flight are answered, and nothing but protocol reaches its output.
#include <map>

#include <gtest/gtest.h>

#include "cli/mcp.h"
#include "support/ruvictl_test.h"

namespace {

using base::Json;
using testsupport::Answer;

// Each line of the output as JSON; a test failure for one that is not.
std::vector<Json> messages(const std::string& out) {
    std::vector<Json> got;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto j = Json::parse(out.substr(start, nl - start), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not a message: " << out.substr(start, nl - start);
        got.push_back(j);
    }
    EXPECT_EQ(start, out.size()) << "output ends in the middle of a line";
    return got;
}

std::string line(const Json& j) { return j.dump() + "\n"; }

Json request(int id, const std::string& method, Json params = Json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

const Json kInitialize = request(0, "initialize",
                                 {{"protocolVersion", "2025-11-25"},
                                  {"capabilities", Json::object()},
                                  {"clientInfo", {{"name", "t"}, {"version", "1"}}}});

class MCPProcess : public testsupport::PlatformTest {};

TEST_F(MCPProcess, BadInputIsAnsweredAndTheServerGoesOn) {
    std::string input = "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \n"  // cut short
                        + std::string(10 << 20, 'x') + "\n"                 // 10 MiB
                        + line(kInitialize) + line(request(2, "prompts/list")) +
                        line(request(3, "tools/call", {{"name", "lab_validate"}, {"arguments", {{"dir", 7}}}})) +
                        line(request(4, "tools/call", {{"name", "whoami"}}));
    testsupport::RunRequest req;  // no credential: it serves
    req.args = {"mcp"};
    req.env = env();
    req.input = input;
    req.dir = home.path();
    auto r = testsupport::runRuvictl(req);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto got = messages(r.out);
    ASSERT_EQ(got.size(), 6u) << r.out.substr(0, 2000);
    EXPECT_EQ(got[0]["error"]["code"], -32700);
    EXPECT_EQ(got[1]["error"]["code"], -32600);
    EXPECT_EQ(got[1]["error"]["message"], "message too large: more than 1048576 bytes");
    EXPECT_EQ(got[2]["result"]["serverInfo"]["name"], "ruvi");
    EXPECT_EQ(got[3]["id"], 2);
    EXPECT_EQ(got[3]["error"]["code"], -32601);
    // The two calls run side by side: their answers come in either order.
    std::map<int, Json> calls;
    for (std::size_t i = 4; i < got.size(); i++) calls[got[i].value("id", 0)] = got[i];
    EXPECT_EQ(calls[3]["result"]["isError"], true);
    EXPECT_EQ(calls[3]["result"]["content"][0]["text"],
              "invalid arguments: json: cannot unmarshal number into field dir of type string");
    EXPECT_EQ(calls[4]["result"]["structuredContent"]["credential"], "none");
}

TEST_F(MCPProcess, TheEndOfInputWaitsForCallsInFlight) {
    signIn();
    api.on("GET", "/v1/labs", Answer::json({{"labs", Json::array()}}).after(std::chrono::milliseconds(300)));
    api.on("GET", "/v1/courses", Answer::json({{"courses", Json::array()}}));
    testsupport::RunRequest req;
    req.args = {"mcp"};
    req.env = env();
    req.input = line(kInitialize) + line(request(1, "tools/call", {{"name", "labs"}}));
    req.dir = home.path();
    auto r = testsupport::runRuvictl(req);
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = messages(r.out);
    ASSERT_EQ(got.size(), 2u) << r.out;
    EXPECT_EQ(got[1]["id"], 1);
    EXPECT_EQ(got[1]["result"]["structuredContent"], Json({{"note", cli::dataNote}, {"labs", nullptr}}));
}

TEST_F(MCPProcess, AnOperatorTokenIsRefusedBeforeServing) {
    testsupport::RunRequest req;
    req.args = {"mcp"};
    req.env = env();
    req.env["RUVI_TOKEN"] = "operator-secret";
    req.input = line(kInitialize);
    auto r = testsupport::runRuvictl(req);
    expectRefusal(r, "ruvictl mcp takes a sign-in or an API key: unset RUVI_TOKEN and run ruvictl auth login");
}

}  // namespace

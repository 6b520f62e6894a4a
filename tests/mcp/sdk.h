// The fixture of the tests that drive `ruvictl mcp` with a real MCP client,
// the TypeScript SDK's (pinned in tests/mcp/sdk, installed by
// scripts/setup), against the platform stand-in. drive() runs a plan
// through sdk/driver.mjs and gives its transcript.
#pragma once

#include <sys/stat.h>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/ruvictl_test.h"

namespace testmcp {

namespace fs = std::filesystem;
using base::Json;
using testsupport::Answer;

inline const std::string kSDK = std::string(RUVICTL_SOURCE_DIR) + "/tests/mcp/sdk";
inline const std::string kExample = std::string(RUVICTL_SOURCE_DIR) + "/examples/first-site";

inline Json call(const std::string& name, Json args = Json::object()) {
    return {{"op", "call"}, {"name", name}, {"arguments", std::move(args)}};
}
inline Json raw(const std::string& method, Json params) {
    return {{"op", "raw"}, {"method", method}, {"params", std::move(params)}};
}
inline Json modernMeta(Json caps = Json::object()) {
    return {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
            {"io.modelcontextprotocol/clientCapabilities", std::move(caps)}};
}
inline Json accept(Json content) { return {{"action", "accept"}, {"content", std::move(content)}}; }

// A tool result's one text item.
inline std::string textOf(const Json& step) { return step["ok"]["content"][0]["text"].get<std::string>(); }

inline const Json kForms = {{"elicitation", Json::object()}};

class SDK : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        auto node = base::lookPath("node");
        if (!node || !fs::exists(kSDK + "/node_modules/@modelcontextprotocol/sdk/package.json"))
            GTEST_SKIP() << "Node.js and the SDK are needed: scripts/setup installs them";
        node_ = *node;
        // A URL opener that notes what it was asked to open.
        write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n");
        ::chmod(home.join("bin/xdg-open").c_str(), 0755);
    }

    // A signed-in owner of acme, and the platform's answers the lab tools read.
    void owner(const std::string& role = "owner") {
        signIn();
        api.on("GET", "/v1/cli/sessions/cli_7f3a9c2e41",
               Answer::json({{"id", "cli_7f3a9c2e41"},
                             {"state", "approved"},
                             {"user", {{"id", "u-1"}, {"email", "ada@example.com"}}},
                             {"org", "acme"},
                             {"role", role}}));
        api.on("PUT", "/v1/labs", Answer::json({{"slug", "first-site"}, {"version", 3}}));
    }
    void published(bool yes) {
        api.on("GET", "/v1/labs/first-site",
               yes ? Answer::json({{"slug", "first-site"}, {"version", 2}, {"published", true}})
                   : Answer::json({{"error", "lab not found"}}, 404));
    }

    // Runs the plan through the driver; its transcript.
    Json drive(Json plan, const std::map<std::string, std::string>& extraEnv = {}) {
        Json env{{"HOME", home.path()},
                 {"XDG_CONFIG_HOME", home.join("xdg")},
                 {"RUVI_API", api.url()},
                 {"RUVI_NO_UPDATE", "1"},
                 {"PATH", home.join("bin") + ":/usr/bin:/bin"}};
        for (const auto& [k, v] : extraEnv) env[k] = v;
        plan["command"] = RUVICTL_BINARY;
        plan["args"] = {"mcp"};
        plan["env"] = env;
        plan["cwd"] = home.path();
        testsupport::RunRequest req;
        req.args = {kSDK + "/driver.mjs"};
        req.input = plan.dump();
        req.dir = kSDK;
        req.timeout = std::chrono::seconds(60);
        auto r = testsupport::run(node_, req);
        EXPECT_EQ(r.status, 0) << r.err;
        auto t = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(t.is_discarded()) << r.out << r.err;
        if (t.is_discarded()) return Json::object();
        // However it went, the server ended by itself and said nothing
        // outside the protocol.
        EXPECT_EQ(t["exitCode"], 0);
        EXPECT_EQ(t["stderr"], "");
        EXPECT_EQ(t["clientErrors"], Json::array());
        return t;
    }
    static Json plan(Json steps, Json caps = Json::object(), Json answers = Json::array(),
                     Json initialize = "2025-11-25") {
        return {{"initialize", std::move(initialize)},
                {"capabilities", std::move(caps)},
                {"answers", std::move(answers)},
                {"steps", std::move(steps)}};
    }
    // A copy of the example lab under the home, to change between calls.
    std::string labCopy() {
        fs::copy(kExample, home.join("lab"), fs::copy_options::recursive);
        return home.join("lab");
    }

    std::string node_;
};

}  // namespace testmcp

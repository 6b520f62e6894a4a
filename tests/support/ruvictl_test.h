// Runs the built ruvictl as a user does, in a fresh temporary home:
//
//   <home>/           HOME, and where files a test writes go
//     xdg/            XDG_CONFIG_HOME (empty: no credential)
//       ruvictl/config.yaml    after signIn()
//
// RuvictlTest runs it offline; PlatformTest points it (RUVI_API) at a
// platform stand-in of its own.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/platform_standin.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace testsupport {

class RuvictlTest : public ::testing::Test {
protected:
    // workDir (relative to the home) is where ruvictl runs unless a test
    // names another directory.
    explicit RuvictlTest(std::string workDir = "") : workDir_(std::move(workDir)) {}

    virtual std::map<std::string, std::string> env() const {
        return {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.join("xdg")}, {"RUVI_NO_UPDATE", "1"}};
    }
    RunResult ruvictl(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
        return ruvictlIn(workDir_, std::move(args), std::move(extra));
    }
    // The same, run in dir (relative to the home; created when missing).
    RunResult ruvictlIn(const std::string& dir, std::vector<std::string> args,
                        std::map<std::string, std::string> extra = {}) {
        RunRequest req;
        req.args = std::move(args);
        req.env = env();
        for (auto& [k, v] : extra) req.env[k] = v;
        req.dir = dir.empty() ? home.path() : home.join(dir);
        std::filesystem::create_directories(req.dir);
        auto r = runRuvictl(req);
        EXPECT_EQ(r.failure, "");
        return r;
    }

    // Writes a file under the home, making its folders.
    void write(const std::string& rel, std::string_view content) {
        std::filesystem::path p = std::filesystem::path(home.path()) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string configPath() const { return home.join("xdg/ruvictl/config.yaml"); }
    // A stored sign-in, as auth login leaves it.
    void signIn(const std::string& id = "cli_7f3a9c2e41", const std::string& token = "cs-token",
                const std::string& apiURL = "") {
        ASSERT_TRUE(base::mkdirAll(home.join("xdg/ruvictl"), 0700));
        ASSERT_TRUE(base::writeFile(
            configPath(), "api: \"" + apiURL + "\"\nsession_id: \"" + id + "\"\ntoken: \"" + token + "\"\n", 0600));
    }

    // A refusal: status 1, the message alone on standard error.
    static void expectRefusal(const RunResult& r, const std::string& message) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message + "\n");
        EXPECT_EQ(r.out, "");
    }

    // Runs a real bash with ruvictl's completion script sourced and then
    // body, in which `t <words...>` prints the completions of the last word
    // (joined by commas) as bash offers them with the cursor there.
    RunResult bashCompletion(const std::string& body) {
        static const std::string harness = R"sh(
set -u
source <(ruvictl completion bash) || exit 9
t() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _ruvictl_complete
    echo "$(IFS=,; echo "${COMPREPLY[*]}")"
}
)sh";
        RunRequest req;
        req.args = {"--norc", "--noprofile", "-c", harness + body};
        req.env = env();
        req.env["PATH"] = std::filesystem::path(RUVICTL_BINARY).parent_path().string() + ":/usr/bin:/bin";
        req.dir = home.path();
        return run("/bin/bash", req);
    }

    TempDir home;

private:
    std::string workDir_;
};

class PlatformTest : public RuvictlTest {
protected:
    std::map<std::string, std::string> env() const override {
        auto e = RuvictlTest::env();
        e["RUVI_API"] = api.url();
        return e;
    }

    PlatformStandIn api;
};

// Every request carried the token as its bearer.
inline void expectBearer(const std::vector<RecordedRequest>& reqs, const std::string& token) {
    for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer " + token) << r.method << " " << r.target;
}

}  // namespace testsupport

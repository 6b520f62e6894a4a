// The built ruvictl pointed at a platform stand-in, with a fresh home and
// config home per test.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/platform_standin.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace testint {

class PlatformBinary : public ::testing::Test {
protected:
    std::map<std::string, std::string> env() const {
        return {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.join("xdg")}, {"RUVI_API", api.url()}};
    }
    testsupport::RunResult ruvictl(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
        return ruvictlIn("", std::move(args), std::move(extra));
    }
    // The same, run in `dir` (relative to the home).
    testsupport::RunResult ruvictlIn(const std::string& dir, std::vector<std::string> args,
                                     std::map<std::string, std::string> extra = {}) {
        testsupport::RunRequest req;
        if (!dir.empty()) req.dir = home.join(dir);
        req.args = std::move(args);
        req.env = env();
        for (auto& [k, v] : extra) req.env[k] = v;
        return testsupport::runRuvictl(req);
    }
    std::string configPath() const { return home.join("xdg/ruvictl/config.yaml"); }
    // A stored sign-in, as auth login leaves it.
    void signIn(const std::string& id = "cli_7f3a9c2e41", const std::string& token = "cs-token",
                const std::string& apiURL = "") {
        ASSERT_TRUE(base::mkdirAll(home.join("xdg/ruvictl"), 0700));
        ASSERT_TRUE(base::writeFile(
            configPath(), "api: \"" + apiURL + "\"\nsession_id: \"" + id + "\"\ntoken: \"" + token + "\"\n", 0600));
    }

    testsupport::PlatformStandIn api;
    testsupport::TempDir home;
};

// Every request carried the token as its bearer and nothing else secret.
inline void expectBearer(const std::vector<testsupport::RecordedRequest>& reqs, const std::string& token) {
    for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer " + token) << r.method << " " << r.target;
}

}  // namespace testint

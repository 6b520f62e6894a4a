// Runs the built ruvictl as an author runs its offline commands: in a
// directory of a fresh temporary tree, with no credential of any kind.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.h"
#include "support/tempdir.h"

namespace clitest {

class OfflineCommand : public ::testing::Test {
protected:
    // `workDir` (under the temporary directory) is where ruvictl runs
    // unless a test says otherwise.
    explicit OfflineCommand(std::string workDir) : workDir_(std::move(workDir)) {}

    // Writes a file under the temporary directory, making its folders.
    void write(const std::string& rel, std::string_view content) {
        std::filesystem::path p = std::filesystem::path(tmp.path()) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    testsupport::RunResult ruvictl(std::vector<std::string> args) { return ruvictl(std::move(args), workDir_); }
    testsupport::RunResult ruvictl(std::vector<std::string> args, const std::string& dir) {
        testsupport::RunRequest req;
        req.args = std::move(args);
        req.env = {{"HOME", tmp.path()}, {"XDG_CONFIG_HOME", tmp.join("config")}, {"RUVI_NO_UPDATE", "1"}};
        req.dir = tmp.join(dir);
        std::filesystem::create_directories(req.dir);
        auto r = testsupport::runRuvictl(req);
        EXPECT_EQ(r.failure, "");
        return r;
    }
    // A refusal: status 1, the message alone on standard error.
    static void expectRefusal(const testsupport::RunResult& r, const std::string& message) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message + "\n");
        EXPECT_EQ(r.out, "");
    }

    testsupport::TempDir tmp;

private:
    std::string workDir_;
};

}  // namespace clitest

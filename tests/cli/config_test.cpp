/*
 * Tests where the CLI config file lives, how it is saved and read back, and how the credential is
 * chosen between the environment, the file and the built-in default API. Each test gets its own
 * directory, named from the process id and the test name, with HOME and XDG_CONFIG_HOME pointing
 * inside it; TearDown removes the directory. The write helper places a raw config file with a
 * chosen mode, so malformed or too-open files can be set up directly. The credential cases run in
 * one loop that wipes the config directory and sets or unsets RUVI_API and RUVI_TOKEN before each
 * case.
 */
#include "cli/config.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "buildinfo/version.h"
#include "cli/globals.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh home and config home and a clean environment.
class ConfigTest : public ::testing::Test {
protected:
    testsupport::ScopedEnv env;
    void SetUp() override {
        // The process id and test name in the path keep concurrent runs and separate tests from
        // sharing a directory.
        dir = fs::temp_directory_path() / fs::path("ruvictl-config-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything a crashed earlier run left behind, so each test starts without a config
        // file.
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
        env.set("HOME", (dir / "home").c_str());
        env.set("XDG_CONFIG_HOME", (dir / "xdg").c_str());
        // Both variables are unset so resolution starts from file and default only; cases that
        // need them set them explicitly.
        env.unset("RUVI_API");
        env.unset("RUVI_TOKEN");
        cli::binary = "ruvictl";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file() const { return (dir / "xdg" / "ruvictl" / "config.yaml").string(); }
    // The chmod makes the file's mode the one requested; PermissionWarningOncePerProcess relies on
    // this with 0644.
    void write(const std::string& text, mode_t mode = 0600) {
        fs::create_directories(dir / "xdg" / "ruvictl");
        ASSERT_TRUE(base::writeFile(file(), text, mode));
        ::chmod(file().c_str(), mode);
    }
    fs::path dir;
};

}  // namespace

// Resolution order: a set XDG_CONFIG_HOME gives xdg/ruvictl/config.yaml; an empty one falls back
// to HOME/.config/ruvictl/config.yaml; with neither, the path is "", loading yields an empty
// config rather than an error, and saving fails with the message checked below.
TEST_F(ConfigTest, PathFollowsXDGThenHome) {
    EXPECT_EQ(cli::ConfigPath(), file());
    env.set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(cli::ConfigPath(), (dir / "home" / ".config" / "ruvictl" / "config.yaml").string());
    env.unset("HOME");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(cli::ConfigPath(), "");
    auto c = cli::LoadConfig();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Token, "");
    auto st = cli::SaveConfig({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no config directory: set XDG_CONFIG_HOME");
}

TEST_F(ConfigTest, SaveCreatesPrivateFilesAndReadsBack) {
    // The token holds a colon, quotes and a hash, which YAML would misread unless saving quotes
    // it; reading it back unchanged proves the round trip.
    ASSERT_TRUE(cli::SaveConfig({"https://api.example.test", "cs_1", "tok: with \"quotes\" #"}));
    EXPECT_EQ(*base::fileMode(file()), 0600u);
    EXPECT_EQ(*base::fileMode((dir / "xdg" / "ruvictl").string()), 0700u);
    auto c = cli::LoadConfig();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->API, "https://api.example.test");
    EXPECT_EQ(c->SessionID, "cs_1");
    EXPECT_EQ(c->Token, "tok: with \"quotes\" #");
    // A wider file is tightened by the next save.
    ::chmod(file().c_str(), 0644);
    ASSERT_TRUE(cli::SaveConfig(*c));
    EXPECT_EQ(*base::fileMode(file()), 0600u);
}

// Each case gives Base, Token, Kind and ID. A token from RUVI_TOKEN beats the file and gives Kind
// "env" with no ID. An empty file token gives "none". A malformed file falls back to the default
// API without an error. Unknown keys are ignored.
TEST_F(ConfigTest, CredentialResolution) {
    struct {
        const char* file;  // nullptr: no file
        const char* api;
        const char* token;
        cli::Cred want;
    } cases[] = {
        {nullptr, nullptr, nullptr, {std::string(buildinfo::defaultAPI()), "", "none", ""}},
        {"api: https://f\nsession_id: cs1\ntoken: ft\n", nullptr, nullptr, {"https://f", "ft", "session", "cs1"}},
        {"api: https://f\nsession_id: cs1\ntoken: ft\n", "https://e", "et", {"https://e", "et", "env", ""}},
        {"api: https://f\nsession_id: cs1\ntoken: \"\"\n", nullptr, nullptr, {"https://f", "", "none", ""}},
        {"api: [unclosed\n", nullptr, nullptr, {std::string(buildinfo::defaultAPI()), "", "none", ""}},
        {"unknown: x\ntoken: t\n", nullptr, nullptr, {std::string(buildinfo::defaultAPI()), "t", "session", ""}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "xdg");
        if (c.file) write(c.file);
        if (c.api) env.set("RUVI_API", c.api); else env.unset("RUVI_API");
        if (c.token) env.set("RUVI_TOKEN", c.token); else env.unset("RUVI_TOKEN");
        // Credential returns a value, not a status, so a bad file can only show up as the default
        // fields.
        auto got = cli::Credential();
        EXPECT_EQ(got.Base, c.want.Base) << (c.file ? c.file : "(none)");
        EXPECT_EQ(got.Token, c.want.Token) << (c.file ? c.file : "(none)");
        EXPECT_EQ(got.Kind, c.want.Kind) << (c.file ? c.file : "(none)");
        EXPECT_EQ(got.ID, c.want.ID) << (c.file ? c.file : "(none)");
    }
}

// Unlike Credential, LoadConfig reports a malformed file, and the message starts with "reading
// <path>: ".
TEST_F(ConfigTest, MalformedFileIsAnErrorForLoad) {
    write("api: [unclosed\n");
    auto c = cli::LoadConfig();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message().rfind("reading " + file() + ": ", 0), 0u) << c.error().message();
}

TEST_F(ConfigTest, AQuoteLeftOpenIsAnErrorForLoad) {
    write("api: \"http://127.0.0.1:1\nsession_id: cs1\ntoken: ft\n");
    auto c = cli::LoadConfig();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "reading " + file() +
                                       ": yaml: line 1, column 6: found unexpected end of stream while scanning a "
                                       "quoted scalar");
}

// With the binary named ruvi-admin, the file's token and API are not used even though the file is
// valid.
TEST_F(ConfigTest, OperatorBuildIgnoresTheFile) {
    write("api: https://f\nsession_id: cs1\ntoken: ft\n");
    cli::binary = "ruvi-admin";
    auto c = cli::Credential();
    EXPECT_EQ(c.Kind, "env");
    EXPECT_EQ(c.Token, "");
    EXPECT_EQ(c.Base, std::string(buildinfo::defaultAPI()));
    // Restores the name so later tests see the ruvictl behaviour.
    cli::binary = "ruvictl";
}

// The same 0644 file is read twice, by Credential and by LoadConfig, yet the warning appears
// exactly once.
TEST_F(ConfigTest, PermissionWarningOncePerProcess) {
    write("token: t\n", 0644);
    ::testing::internal::CaptureStderr();
    cli::Credential();
    cli::LoadConfig();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "warning: " + file() + " is readable by others, run chmod 600 " + file() + "\n");
}

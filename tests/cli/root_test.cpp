#include "cli/root.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "cli/globals.h"
#include "support/tempdir.h"
#include "support/scoped_env.h"

namespace {

using command::Args;
using command::Command;

// A clean home and config home, no token in the environment.
class RootTest : public ::testing::Test {
protected:
    testsupport::ScopedEnv env;
    void SetUp() override {
        env.set("HOME", home.path().c_str());
        env.set("XDG_CONFIG_HOME", home.join("xdg").c_str());
        env.unset("RUVI_TOKEN");
        env.unset("RUVI_API");
    }
    void TearDown() override { cli::binary = "ruvictl"; }

    // name
    //   plain               needs a credential
    //   free                no sign-in
    //   free-group          no sign-in
    //     inner             needs a credential
    //   fail <code>         fails, wrapping an exit code record unless 0
    std::unique_ptr<Command> tree(std::string name = "ruvictl") {
        auto root = cli::Root(std::move(name), "A test tree");
        auto leaf = [this](const char* use) {
            auto c = std::make_unique<Command>(use);
            c->args = command::noArgs();
            c->run = [this](Command& cmd, const Args&) -> base::Status {
                ran.push_back(cmd.commandPath());
                return {};
            };
            return c;
        };
        root->add(leaf("plain"));
        auto& free = root->add(leaf("free"));
        free.annotations[std::string(cli::noSignIn)] = "";
        auto group = std::make_unique<Command>("free-group");
        group->annotations[std::string(cli::noSignIn)] = "";
        group->add(leaf("inner"));
        root->add(std::move(group));
        auto fail = std::make_unique<Command>("fail <code>");
        fail->annotations[std::string(cli::noSignIn)] = "";
        fail->args = command::exactArgs(1);
        fail->run = [](Command&, const Args& a) -> base::Status {
            int code = std::atoi(a[0].c_str());
            if (code == 0) return base::fail("it broke");
            auto inner = base::Error::make<cli::exitCodeError>(code, "docker buildx is missing");
            return base::fail(base::errorf("building: {}", base::errorf("checking: {}", inner)));
        };
        root->add(std::move(fail));
        return root;
    }

    std::string run(Args args, std::string name = "ruvictl") {
        auto root = tree(std::move(name));
        root->setArgs(std::move(args));
        std::FILE* devnull = std::fopen("/dev/null", "w");
        root->setOut(devnull);
        auto st = cli::runChecked(*root, devnull);
        std::fclose(devnull);
        return st ? "" : st.error().message();
    }

    testsupport::TempDir home;
    std::vector<std::string> ran;
};

TEST_F(RootTest, OutputCheckComesFirst) {
    struct {
        Args args;
        const char* want;
    } cases[] = {
        {{"-o", "yaml", "free"}, "--output must be text or json, got \"yaml\""},
        {{"-o", "JSON", "free"}, "--output must be text or json, got \"JSON\""},
        {{"--output=", "free"}, "--output must be text or json, got \"\""},
        {{"plain", "-o", "yaml"}, "--output must be text or json, got \"yaml\""},  // before the credential
        {{"-o", "yaml", "help"}, "--output must be text or json, got \"yaml\""},
        {{"-o", "yaml", "plain", "x"}, "unknown command \"x\" for \"ruvictl plain\""},  // arguments come before
        {{"-o", "yaml", "--help"}, ""},
        {{"-o", "yaml", "free-group"}, ""},  // a bare group prints its help
        {{"-o", "json", "free"}, ""},
        {{"--output", "text", "free"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ran.clear();
        EXPECT_EQ(run(c.args), c.want);
        EXPECT_EQ(ran.empty(), *c.want != 0 || c.args.back() == "--help" || c.args.back() == "free-group");
    }
    run({"-o", "json", "free"});
    EXPECT_EQ(cli::output, "json");
}

TEST_F(RootTest, CredentialGate) {
    const char* notSignedIn = "not signed in: run ruvictl auth login, or set RUVI_TOKEN";
    struct {
        Args args;
        const char* want;
    } cases[] = {
        {{"plain"}, notSignedIn},
        {{"free-group", "inner"}, notSignedIn},  // the annotation counts on the command itself only
        {{"free"}, ""},
        {{"help", "plain"}, ""},
        {{"completion", "bash"}, ""},
        {{"__complete", ""}, ""},
        {{"__completeNoDesc", "pl"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(c.args), c.want);
    }

    env.set("RUVI_TOKEN", "rvk_x");
    EXPECT_EQ(run({"plain"}), "");
    env.unset("RUVI_TOKEN");

    // A signed-in configuration file.
    std::filesystem::create_directories(home.join("xdg/ruvictl"));
    ASSERT_TRUE(base::writeFile(home.join("xdg/ruvictl/config.yaml"), "api: ''\nsession_id: c1\ntoken: t1\n", 0600));
    ran.clear();
    EXPECT_EQ(run({"free-group", "inner"}), "");
    EXPECT_EQ(ran, (std::vector<std::string>{"ruvictl free-group inner"}));
}

TEST_F(RootTest, OperatorBuildNeedsTheToken) {
    const char* needToken = "set RUVI_TOKEN to the operator token";
    EXPECT_EQ(run({"free"}, "ruvi-admin"), needToken);
    EXPECT_EQ(cli::binary, "ruvi-admin");
    EXPECT_EQ(run({"plain"}, "ruvi-admin"), needToken);
    EXPECT_EQ(run({"help"}, "ruvi-admin"), "");
    EXPECT_EQ(run({"completion", "zsh"}, "ruvi-admin"), "");
    env.set("RUVI_TOKEN", "");
    EXPECT_EQ(run({"free"}, "ruvi-admin"), needToken);
    env.set("RUVI_TOKEN", "op");
    EXPECT_EQ(run({"free"}, "ruvi-admin"), "");
    EXPECT_EQ(run({"plain"}, "ruvi-admin"), "");
}

TEST_F(RootTest, FrameworkBuiltins) {
    auto root = tree();
    command::addBuiltins(*root);
    for (Args path : std::vector<Args>{
             {"help"}, {"__complete"}, {"__completeNoDesc"}, {"completion", "bash"}, {"completion", "powershell"}}) {
        Command* c = root.get();
        for (const auto& w : path) c = c->findChild(w);
        EXPECT_TRUE(cli::frameworkBuiltin(*c)) << c->commandPath();
    }
    EXPECT_FALSE(cli::frameworkBuiltin(*root));
    EXPECT_FALSE(cli::frameworkBuiltin(*root->findChild("completion")));
    EXPECT_FALSE(cli::frameworkBuiltin(*root->findChild("free")));
}

TEST_F(RootTest, ExitStatusComesFromTheErrorChain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto execute = [this](Args args) {
        // The child ends by exit, without the fixture's teardown: its own
        // home (it runs the test afresh) goes with it.
        static std::string childHome;
        childHome = home.path();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(childHome, ec);
        });
        auto root = tree();
        root->setArgs(std::move(args));
        cli::ExecuteChecked(*root);
        std::exit(0);
    };
    EXPECT_EXIT(execute({"fail", "2"}), ::testing::ExitedWithCode(2),
                "^building: checking: docker buildx is missing\n$");
    EXPECT_EXIT(execute({"fail", "7"}), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(execute({"fail", "0"}), ::testing::ExitedWithCode(1), "^it broke\n$");
    EXPECT_EXIT(execute({"fail"}), ::testing::ExitedWithCode(1), "^accepts 1 arg\\(s\\), received 0\n$");
    EXPECT_EXIT(execute({"free"}), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(RootTest, GlobalsOfTheTree) {
    cli::shortLabNames = false;
    auto root = cli::RuvictlTree();
    EXPECT_EQ(cli::binary, "ruvictl");
    EXPECT_TRUE(cli::shortLabNames);
    EXPECT_EQ(root->version, cli::buildVersion);
    EXPECT_EQ(root->shortText, "ruvi Labs author CLI");
    const command::Flag* o = root->flag("output");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->shorthand(), 'o');
    EXPECT_EQ(o->usage(), "output format: text or json");
    EXPECT_EQ(cli::output, "text");
}

// Colour is on exactly when standard output is a terminal and NO_COLOR is
// unset or empty.
TEST(Colour, TerminalAndNoColor) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    testsupport::ScopedEnv env;
    auto colourWith = [&env](int stdoutFd, const char* noColor) {
        std::fflush(stdout);
        int saved = ::dup(STDOUT_FILENO);
        ::dup2(stdoutFd, STDOUT_FILENO);
        if (noColor)
            env.set("NO_COLOR", noColor);
        else
            env.unset("NO_COLOR");
        cli::initColour();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        env.unset("NO_COLOR");
        return cli::colour;
    };
    EXPECT_TRUE(colourWith(terminal, nullptr));
    EXPECT_TRUE(colourWith(terminal, ""));
    EXPECT_FALSE(colourWith(terminal, "1"));
    EXPECT_FALSE(colourWith(pipeFds[1], nullptr));
    for (int fd : {master, terminal, pipeFds[0], pipeFds[1]}) ::close(fd);
}

}  // namespace

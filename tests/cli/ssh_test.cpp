// ruvictl's key pair (read back by the real ssh-keygen), the key to place,
// the placement's polls, and the argument list of ssh with its refusals.
#include "cli/ssh.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/quote.h"
#include "support/platform_standin.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
using testsupport::Answer;

namespace {

mode_t modeOf(const std::string& path) {
    auto m = base::fileMode(path);
    EXPECT_TRUE(m) << path;
    return m ? *m : 0;
}

base::ProcessOutput runTool(std::vector<std::string> argv) {
    base::ProcessRequest req{std::move(argv)};
    req.out = base::Stdio::Pipe;
    req.err = base::Stdio::Pipe;
    auto r = base::runProcess(base::Context::background(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : base::ProcessOutput{};
}

TEST(SSHKey, MakeKeyWritesAKeyThatSSHKeygenReadsBack) {
    testsupport::TempDir home;
    std::string key = home.join("deep/ssh/id_ed25519");
    auto line = cli::makeKey(key);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_TRUE(line->starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
    EXPECT_TRUE(line->ends_with(" ruvictl\n"));
    EXPECT_EQ(base::readFile(key + ".pub").value_or(""), *line);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(modeOf(key + ".pub"), 0644u);
    EXPECT_EQ(modeOf(home.join("deep/ssh")), 0700u);
    EXPECT_TRUE(base::readFile(key)->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));

    // The private key gives the same public line, comment included.
    auto derived = runTool({"ssh-keygen", "-y", "-f", key});
    EXPECT_EQ(derived.status.code, 0) << derived.err;
    EXPECT_EQ(derived.out, *line);
    // A key made again is another key.
    auto again = cli::makeKey(home.join("other"));
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *line);
}

TEST(SSHKey, PlayerKeyMakesRuvictlsOwnKeyOnceAndTakesAGivenOne) {
    testsupport::TempDir home;
    testsupport::ScopedEnv config({{"XDG_CONFIG_HOME", home.join("config")}});
    std::string own = home.join("config/ruvi/ssh/id_ed25519");
    EXPECT_EQ(cli::sshDir(), home.join("config/ruvi/ssh"));
    EXPECT_EQ(cli::madeKey(), "");

    base::CollectedReport report;
    auto first = cli::playerKey("", report);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->identity, own);
    EXPECT_EQ(first->publicKey, base::readFile(own + ".pub").value_or("?"));
    EXPECT_EQ(report.lines, std::vector<std::string>{"made an SSH key at " + own});
    EXPECT_EQ(cli::madeKey(), own);

    base::CollectedReport again;
    auto second = cli::playerKey("", again);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->publicKey, first->publicKey);
    EXPECT_TRUE(again.lines.empty());

    // --key k.pub: its private half k when that exists, else k.pub itself.
    ASSERT_TRUE(base::writeFile(home.join("k.pub"), "ssh-ed25519 AAAA k\n", 0644));
    auto given = cli::playerKey(home.join("k.pub"), again);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->publicKey, "ssh-ed25519 AAAA k\n");
    EXPECT_EQ(given->identity, home.join("k.pub"));
    ASSERT_TRUE(base::writeFile(home.join("k"), "private", 0600));
    EXPECT_EQ(cli::playerKey(home.join("k.pub"), again)->identity, home.join("k"));

    auto missing = cli::playerKey(home.join("none.pub"), again);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + home.join("none.pub") + ": no such file or directory");
}

TEST(SSHKey, PlayerKeyWithoutAConfigHome) {
    testsupport::ScopedEnv env({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(cli::sshDir(), "");
    EXPECT_EQ(cli::madeKey(), "");
    base::CollectedReport quiet;
    auto r = cli::playerKey("", quiet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no config directory for the SSH key: set XDG_CONFIG_HOME");

    testsupport::TempDir blocked;
    ASSERT_TRUE(base::writeFile(blocked.join("ruvi"), "a file where the directory goes", 0600));
    testsupport::ScopedEnv config2({{"XDG_CONFIG_HOME", blocked.path()}});
    auto made = cli::playerKey("", quiet);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "making an SSH key at " + blocked.join("ruvi/ssh/id_ed25519") + ": mkdir " +
                                          blocked.join("ruvi") + ": not a directory");
}

TEST(SSHKey, PlaceKeyPollsTheExecAtGrowingSpacing) {
    testsupport::PlatformStandIn api;
    auto c = client::New(api.url(), "tok");
    std::mutex mu;
    std::vector<base::Clock::time_point> polls;
    base::Clock::time_point placed;
    api.on("POST", "/v1/sessions/s1/ssh-keys", [&](const testsupport::RecordedRequest&) {
        std::lock_guard lk(mu);
        placed = base::Clock::now();
        return Answer::json({{"exec_id", "e1"}});
    });
    api.on("GET", "/v1/execs/e1", [&](const testsupport::RecordedRequest&) {
        std::lock_guard lk(mu);
        polls.push_back(base::Clock::now());
        if (polls.size() < 4) return Answer::json({{"state", "running"}});
        return Answer::json({{"state", "done"}, {"result", {{"exit_code", 0}}}});
    });
    auto st = cli::placeKey(base::Context::background(), c, "s1", "box", "ssh-ed25519 AAAA ruvictl\n");
    ASSERT_TRUE(st) << st.error().message();
    auto reqs = api.requests("POST", "/v1/sessions/s1/ssh-keys");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"machine":"box","public_key":"ssh-ed25519 AAAA ruvictl\n"})");
    ASSERT_EQ(polls.size(), 4u);
    auto prev = placed;
    for (int i = 0; i < 4; i++) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(polls[i] - prev);
        EXPECT_GE(gap.count(), 150 + 100 * i) << "poll " << i;
        EXPECT_LT(gap.count(), 150 + 100 * i + 90) << "poll " << i;
        prev = polls[i];
    }
}

TEST(SSHKey, PlaceKeyFailures) {
    struct Case {
        std::vector<Answer> execs;
        std::string message;
    };
    for (const auto& tc : std::vector<Case>{
             {{Answer::json({{"state", "failed"}, {"error", "machine is gone"}})},
              "placing the key failed: machine is gone"},
             {{Answer::json({{"state", "done"}, {"result", {{"exit_code", 1}}}})},
              "placing the key failed in the machine"},
             {{Answer::json({{"state", "done"}})}, "placing the key failed in the machine"},
             {{Answer::json({{"state", "running"}})}, "placing the key took longer than 400ms"},
             {{Answer::json({{"error", "no such exec"}}, 404)}, "no such exec"},
         }) {
        SCOPED_TRACE(tc.message);
        testsupport::PlatformStandIn api;
        api.on("POST", "/v1/sessions/s1/ssh-keys", Answer::json({{"exec_id", "e1"}}));
        api.on("GET", "/v1/execs/e1", tc.execs);
        auto st = cli::placeKey(base::Context::background(), client::New(api.url(), "tok"), "s1", "box", "k", 400ms);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), tc.message);
    }
    testsupport::PlatformStandIn api;
    api.on("POST", "/v1/sessions/s1/ssh-keys", Answer::json({{"error", "session is not ready"}}, 409));
    auto st = cli::placeKey(base::Context::background(), client::New(api.url(), "tok"), "s1", "box", "k");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "session is not ready");
    EXPECT_TRUE(api.requests("GET", "/v1/execs/*").empty());
}

TEST(SSHArgs, TheArgumentListAndTheSSHDirectory) {
    testsupport::TempDir home;
    testsupport::ScopedEnv config({{"XDG_CONFIG_HOME", home.path()}});
    std::string dir = home.join("ruvi/ssh");
    auto args = cli::sshArgs("/usr/bin/ruvictl", "a899c26e-77e1-4c2d", "agent01", dir + "/id_ed25519",
                             {"-L", "8080:localhost:80"});
    ASSERT_TRUE(args) << args.error().message();
    EXPECT_EQ(*args, (std::vector<std::string>{
                         "-o", "IdentityFile=\"" + dir + "/id_ed25519\"", "-o",
                         "ProxyCommand=\"/usr/bin/ruvictl\" tunnel a899c26e-77e1-4c2d -m agent01 -p 22", "-o",
                         "ServerAliveInterval=15", "-o", "HostKeyAlias=ruvi-a899c26e-agent01", "-o",
                         "UserKnownHostsFile=\"" + dir + "/known_hosts\"", "-o", "StrictHostKeyChecking=accept-new",
                         "student@agent01", "-L", "8080:localhost:80"}));
    // ssh could not record host keys without it.
    EXPECT_EQ(modeOf(dir), 0700u);
}

TEST(SSHArgs, PercentsAreDoubledAndQuotesEscaped) {
    testsupport::TempDir home;
    testsupport::ScopedEnv config({{"XDG_CONFIG_HOME", home.join("100%")}});
    auto args = cli::sshArgs("/opt/50%/ruvictl", "s1", "m1", "/keys/a \"b\"%h\\k", {});
    ASSERT_TRUE(args) << args.error().message();
    EXPECT_EQ((*args)[1], R"(IdentityFile="/keys/a \"b\"%%h\\k")");
    EXPECT_EQ((*args)[3], R"(ProxyCommand="/opt/50%%/ruvictl" tunnel s1 -m m1 -p 22)");
    EXPECT_EQ((*args)[9], "UserKnownHostsFile=\"" + home.join("100%%/ruvi/ssh/known_hosts") + "\"");
}

TEST(SSHArgs, UnsafeValuesAreRefused) {
    struct Case {
        std::string self, session, machine;
    };
    for (const auto& tc : std::vector<Case>{
             {"/bin/ruvictl", "s1", "two words"},
             {"/bin/ruvictl", "s1", "-oProxyCommand=sh"},
             {"/bin/ruvictl", "s1", ""},
             {"/bin/ruvictl", "s1", "m;reboot"},
             {"/bin/ruvictl", "s1", "box$(id)"},
             {"/bin/ruvictl", "_s1", "box"},
             {"/bin/ruvictl", "s1\nx", "box"},
             {"/bin/ruvictl", "", "box"},
             {"/tmp/\"/ruvictl", "s1", "box"},
             {"/tmp/$HOME/ruvictl", "s1", "box"},
             {"/tmp/`id`/ruvictl", "s1", "box"},
             {"/tmp/a\\b/ruvictl", "s1", "box"},
         }) {
        auto args = cli::sshArgs(tc.self, tc.session, tc.machine, "/k", {});
        ASSERT_FALSE(args) << tc.self << " " << tc.session << " " << tc.machine;
        EXPECT_EQ(args.error().message(), "refusing to build ssh's ProxyCommand from session " +
                                              base::quote(tc.session) + ", machine " + base::quote(tc.machine) +
                                              " and " + base::quote(tc.self));
    }
    testsupport::TempDir home;
    testsupport::ScopedEnv config({{"XDG_CONFIG_HOME", home.path()}});
    EXPECT_TRUE(cli::sshArgs("/opt/my tools/ruvictl", "A.b_c-9", "box-1.x_y", "/k", {}));
}

// ssh itself reads the options as meant: ssh -G prints its configuration
// without connecting ("%" sequences not yet expanded).
TEST(SSHArgs, SSHReadsTheOptionsAsMeant) {
    testsupport::TempDir home;
    testsupport::ScopedEnv config({{"XDG_CONFIG_HOME", home.join("conf dir")}});
    auto args = cli::sshArgs("/opt/50%/ruvictl", "a899c26e-1", "box", home.join("100% \"mine\"/id"), {});
    ASSERT_TRUE(args);
    std::vector<std::string> argv = {"ssh", "-G"};
    argv.insert(argv.end(), args->begin(), args->end());
    auto out = runTool(argv);
    ASSERT_EQ(out.status.code, 0) << out.err;
    for (const auto& line : {"identityfile " + home.join("100%% \"mine\"/id"),
                             std::string("proxycommand \"/opt/50%%/ruvictl\" tunnel a899c26e-1 -m box -p 22"),
                             "userknownhostsfile " + home.join("conf dir/ruvi/ssh/known_hosts"),
                             std::string("hostkeyalias ruvi-a899c26e-box"), std::string("user student"),
                             std::string("stricthostkeychecking accept-new")})
        EXPECT_NE(out.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out.out;
}

}  // namespace

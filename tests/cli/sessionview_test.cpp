// The session table and summary, SSH lines and key files, built from the
// platform's records as they arrive.
#include "cli/sessionview.h"

#include <ctime>

#include <gtest/gtest.h>

#include "base/files.h"
#include "cli/globals.h"
#include "cli/sshfiles.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

using Json = base::Json;

namespace {

template <class T>
T from(const Json& j) {
    T v;
    auto st = base::fromJSON(j, v);
    EXPECT_TRUE(st) << st.error().message();
    return v;
}

// An RFC 3339 time d from now.
std::string fromNow(std::chrono::seconds d) {
    return base::Time::fromUnix(base::Time::now().unix() + d.count()).formatRFC3339();
}

class Views : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", home.join("xdg"));
        env.set("TZ", "XST-5:30");
        ::tzset();
        cli::colour = false;
        cli::shortLabNames = true;  // as ruvictl runs
    }
    void TearDown() override {
        cli::colour = false;
        env.unset("TZ");
        ::tzset();
    }
    void makeKey() {
        ASSERT_TRUE(base::mkdirAll(home.join("xdg/ruvi/ssh"), 0700));
        ASSERT_TRUE(base::writeFile(home.join("xdg/ruvi/ssh/id_ed25519"), "key", 0600));
    }
    testsupport::ScopedEnv env;
    testsupport::TempDir home;
};

}  // namespace

TEST_F(Views, SessionTableAddsAddressesOnlyWhenThereAreAny) {
    auto live = Json{{"id", "a899c26e-0000-4000-8000-000000000001"},
                     {"state", "ready"},
                     {"lab_slug", "ruvi-linux"},
                     {"ttl_deadline", fromNow(std::chrono::seconds(2 * 3600 + 5 * 60 + 30))}};
    auto ended = Json{{"id", "b1"}, {"state", "destroyed"}, {"lab_slug", "acme-web"}, {"ttl_deadline", fromNow({})}};
    std::vector<client::Session> two{from<client::Session>(live), from<client::Session>(ended)};
    EXPECT_EQ(cli::sessionTable(two),
              "ID        LAB       STATE      ENDS IN\n"
              "a899c26e  linux     ready      2h5m\n"
              "b1        acme-web  destroyed  -\n");

    ended["addresses"] =
        Json::array({{{"machine", "box"}, {"address", "10.0.0.2"}}, {{"machine", "db"}, {"address", "10.0.0.3"}}});
    two[1] = from<client::Session>(ended);
    EXPECT_EQ(cli::sessionTable(two),
              "ID        LAB       STATE      ENDS IN  ADDRESSES\n"
              "a899c26e  linux     ready      2h5m     \n"
              "b1        acme-web  destroyed  -        box 10.0.0.2, db 10.0.0.3\n");

    cli::colour = true;
    EXPECT_EQ(cli::sessionTable({two[1]}),
              "\x1b[2mID\x1b[0m  \x1b[2mLAB\x1b[0m       \x1b[2mSTATE\x1b[0m      \x1b[2mENDS IN\x1b[0m  "
              "\x1b[2mADDRESSES\x1b[0m\n"
              "b1  acme-web  \x1b[2mdestroyed\x1b[0m  -        box 10.0.0.2, db 10.0.0.3\n");
}

TEST_F(Views, StateColours) {
    for (auto [state, code] : std::vector<std::pair<const char*, const char*>>{{"ready", "32"},
                                                                               {"failed", "31"},
                                                                               {"expiring", "2"},
                                                                               {"destroyed", "2"},
                                                                               {"provisioning", "33"},
                                                                               {"pending", "33"},
                                                                               {"whatever", "33"}})
        EXPECT_EQ(cli::stateColour(state), code) << state;
}

// Everything a summary can show, in its order.
TEST_F(Views, SummaryOfAReadySession) {
    makeKey();
    auto d = from<client::SessionDetail>({
        {"id", "a899c26e-0000-4000-8000-000000000001"},
        {"state", "ready"},
        {"lab_slug", "web-101"},
        {"ttl_deadline", fromNow(std::chrono::seconds(45 * 60 + 30))},
        {"machines",
         {{{"name", "box"},
           {"terminal_url", "https://x.example/t/1"},
           {"ssh", {{"user", "student"}}},
           {"exposures",
            {{{"proto", "http"}, {"port", 80}, {"url", "https://web.example"}},
             {{"proto", "http"}, {"port", 8080}},
             {{"proto", "tcp"}, {"port", 22}, {"mapped", "h.example:2201"}}}}},
          {{"name", "db"}, {"ssh", {{"user", "student"}}}}}},
        {"tasks", {{"passed", 1}, {"total", 3}}},
        {"submitted_at", "2026-03-14T03:35:07Z"},
        {"submitted_by", "student"},
        {"score", {{"passed", 2}, {"total", 3}, {"final", false}}},
    });
    std::string key = home.join("xdg/ruvi/ssh/id_ed25519");
    EXPECT_EQ(cli::sessionSummary(std::chrono::milliseconds(42314), "tok-1", d),
              "session a899c26e ready in 42.31s  (web-101, 2 machines, ends in 45m)\n"
              "  cockpit  https://x.example/t/1\n"
              "  student  tok-1\n"
              "  box      https://web.example\n"
              "  box      http 8080 -> (pending)\n"
              "  box      tcp 22 -> h.example:2201\n"
              "  ssh      ruvictl ssh a899c26e  (-m box|db)\n"
              "           ssh -i " +
                  key +
                  " -p 2201 student@h.example\n"
                  "  tasks    1/3 passed  (ruvictl task ls a899c26e)\n"
                  "  exam     submitted by the student at 2026-03-14 09:05:07, 2/3 passed (grading)\n");

    // No time taken, no token; the head's state in its colour when colour is on.
    cli::colour = true;
    auto text = cli::sessionSummary({}, "", d);
    EXPECT_TRUE(text.starts_with("session a899c26e \x1b[32mready\x1b[0m  (web-101, 2 machines, ends in 45m)\n"))
        << text;
}

TEST_F(Views, SummaryOfAnEndedSessionShowsWhy) {
    auto tail = std::string();
    for (int i = 1; i <= 30; i++) tail += "line " + std::to_string(i) + "\n";
    Json d = {{"id", "c0ffee00-1"},
              {"state", "failed"},
              {"lab_slug", "web"},
              {"machines", {{{"name", "box"}, {"state", "preparing"}, {"init", {{"done", 1}, {"total", 2}}}}}},
              {"failure_code", "INIT-c0ffee00"},
              {"failure_reason", "init script failed\nsee below\nexit 3\n"}};
    EXPECT_EQ(cli::sessionSummary({}, "", from<client::SessionDetail>(d)),
              "session c0ffee00 failed  (web, 1 machine)\n"
              "  code    INIT-c0ffee00\n"
              "  failed  init script failed\n"
              "            see below\n"
              "            exit 3\n");

    // With init runs the reason keeps its first line; a long tail its last 20.
    d["init_runs"] = {{{"machine", "box"},
                       {"name", "10_setup"},
                       {"state", "failed"},
                       {"exit_code", 3},
                       {"duration_ms", 1234},
                       {"output_tail", tail}},
                      {{"machine", "box"}, {"name", "20_more"}, {"state", "pending"}}};
    auto rows = cli::initRows(from<client::SessionDetail>(d));
    ASSERT_EQ(rows.size(), 2u + 1 + 20 + 1);
    EXPECT_EQ(rows[1][1].text, "init script failed");
    EXPECT_EQ(rows[2][1].text, "box 10_setup failed, exit 3, 1.234s");
    EXPECT_EQ(rows[3][1].text, "  line 11");
    EXPECT_EQ(rows[3][1].code, "2");
    EXPECT_EQ(rows[22][1].text, "  line 30");
    EXPECT_EQ(rows[23][1].text, "box 20_more pending");

    // A machine still preparing shows its progress unless the session failed.
    d["state"] = "provisioning";
    rows = cli::initRows(from<client::SessionDetail>(d));
    EXPECT_EQ(rows[0][0].text, "  box");
    EXPECT_EQ(rows[0][1].text, "preparing, 1 of 2 init scripts done");
}

TEST_F(Views, LastLines) {
    using L = std::vector<std::string>;
    EXPECT_EQ(cli::lastLines("", 3), L{});
    EXPECT_EQ(cli::lastLines("\n\n", -1), L{});
    EXPECT_EQ(cli::lastLines("a\nb\nc\n\n", -1), (L{"a", "b", "c"}));
    EXPECT_EQ(cli::lastLines("a\nb\nc", 2), (L{"b", "c"}));
    EXPECT_EQ(cli::lastLines("a\n\nc", 3), (L{"a", "", "c"}));
    EXPECT_EQ(cli::lastLines("a\nb", 0), L{});
}

TEST_F(Views, SSHLines) {
    struct {
        const char* identity;
        const char* want;
    } lines[] = {
        {"", "ssh -p 22 student@h"},
        {"/home/u/.config/ruvi/ssh/id_ed25519", "ssh -i /home/u/.config/ruvi/ssh/id_ed25519 -p 22 student@h"},
        {"~/x_y-1.key", "ssh -i ~/x_y-1.key -p 22 student@h"},
        {"/home/a b/k", "ssh -i '/home/a b/k' -p 22 student@h"},
        {"/home/o'neil/k", "ssh -i '/home/o'\\''neil/k' -p 22 student@h"},
    };
    for (const auto& l : lines) EXPECT_EQ(cli::sshLine(l.identity, "h", 22), l.want) << l.identity;

    auto machine = [](Json exposures) { return from<client::Machine>({{"name", "box"}, {"exposures", exposures}}); };
    struct {
        Json exposures;
        const char* want;
    } mapped[] = {
        {Json::array({{{"proto", "tcp"}, {"port", 22}}, {{"proto", "tcp"}, {"port", 22}, {"mapped", "h:2201"}}}),
         "ssh -p 2201 student@h"},
        {Json::array({{{"proto", "tcp"}, {"port", 22}, {"mapped", "[2001:db8::1]:2201"}}}),
         "ssh -p 2201 student@2001:db8::1"},
        {Json::array({{{"proto", "tcp"}, {"port", 22}, {"mapped", "2001:db8::1:2201"}}}), ""},
        {Json::array({{{"proto", "tcp"}, {"port", 22}, {"mapped", "h:ssh"}}}), ""},
        {Json::array({{{"proto", "http"}, {"port", 22}, {"mapped", "h:2201"}}}), ""},
        {Json::array({{{"proto", "tcp"}, {"port", 2222}, {"mapped", "h:2201"}}}), ""},
        {Json::array(), ""},
    };
    for (const auto& m : mapped) EXPECT_EQ(cli::mappedSSH("", machine(m.exposures)), m.want) << m.exposures.dump();
}

TEST_F(Views, KeyFilesLiveUnderTheConfigHome) {
    EXPECT_EQ(cli::sshDir(), home.join("xdg/ruvi/ssh"));
    EXPECT_EQ(cli::madeKey(), "");
    makeKey();
    EXPECT_EQ(cli::madeKey(), home.join("xdg/ruvi/ssh/id_ed25519"));

    env.unset("XDG_CONFIG_HOME");
    env.set("HOME", home.join("h"));
    EXPECT_EQ(cli::sshDir(), home.join("h/.config/ruvi/ssh"));
    env.unset("HOME");
    EXPECT_EQ(cli::sshDir(), "");
    EXPECT_EQ(cli::madeKey(), "");
}

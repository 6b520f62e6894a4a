#include "cli/output.h"

#include <gtest/gtest.h>

#include "cli/globals.h"

using namespace std::chrono_literals;

TEST(Grid, PadsByCodePointsAndColoursOnlyWhenOn) {
    std::vector<std::vector<cli::gcell>> rows = {
        {{"NAME", "2"}, {"STATE", "2"}, {"X", "2"}},
        {{"caf\xc3\xa9", ""}, {"ready", "32"}},
        {{"a", ""}, {"", "31"}, {"z", ""}},
    };
    cli::colour = false;
    EXPECT_EQ(cli::grid(rows), "NAME  STATE  X\ncaf\xc3\xa9  ready\na            z\n");
    cli::colour = true;
    EXPECT_EQ(cli::grid(rows),
              "\x1b[2mNAME\x1b[0m  \x1b[2mSTATE\x1b[0m  \x1b[2mX\x1b[0m\ncaf\xc3\xa9  \x1b[32mready\x1b[0m\n"
              "a            z\n");
    cli::colour = false;
    EXPECT_EQ(cli::grid({}), "");
}

TEST(HumanDuration, CompactLifetimes) {
    struct {
        base::Duration d;
        const char* want;
    } cases[] = {
        {0s, "0s"},         {45s, "45s"},      {59600ms, "60s"}, {60s, "1m"},     {59min + 59s, "59m"},
        {90min, "1h30m"},   {2h + 5min, "2h5m"}, {24h, "1d0h"},  {49h, "2d1h"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::humanDuration(c.d), c.want);
}

TEST(TTLDisplay, EndedExpiredAndLeft) {
    auto past = base::Time::fromUnix(base::Time::now().unix() - 10);
    auto future = base::Time::fromUnix(base::Time::now().unix() + 3 * 3600 + 120);
    EXPECT_EQ(cli::ttlDisplay("ready", past), "expired");
    EXPECT_EQ(cli::ttlDisplay("failed", future), "-");
    EXPECT_EQ(cli::ttlDisplay("destroyed", past), "-");
    EXPECT_EQ(cli::ttlDisplay("ready", future), "3h1m");
}

TEST(Output, ShortIDsAndCountedNouns) {
    EXPECT_EQ(cli::shortID("a899c26e-1234"), "a899c26e");
    EXPECT_EQ(cli::shortID("abc"), "abc");
    EXPECT_EQ(cli::counted(1, "task"), "1 task");
    EXPECT_EQ(cli::counted(0, "task"), "0 tasks");
    EXPECT_EQ(cli::counted(3, "machine"), "3 machines");
}

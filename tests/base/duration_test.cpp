/*
 * Table tests for formatDuration and parseDuration over signed nanosecond durations, covering the
 * sub-second units, the h/m/s form, the extremes and the exact error texts.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using base::Duration;

TEST(Duration, Format) {
    struct {
        Duration d;
        const char* want;
    } cases[] = {
        {0s, "0s"},         {1ns, "1ns"},        {1100ns, "1.1\xc2\xb5s"}, {2200us, "2.2ms"},
        {500ms, "500ms"},   {1500us, "1.5ms"},   {45s, "45s"},             {2500ms, "2.5s"},
        {60s, "1m0s"},      {90s, "1m30s"},      {3min, "3m0s"},           {1h, "1h0m0s"},
        {2h, "2h0m0s"},     {25h, "25h0m0s"},    {24h + 1s, "24h0m1s"},    {-2s, "-2s"},
        {-1500ms, "-1.5s"}, {Duration::min(), "-2562047h47m16.854775808s"},
        {Duration::max(), "2562047h47m16.854775807s"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::formatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, Parse) {
    struct {
        const char* in;
        Duration want;
    } ok[] = {
        {"0", 0s},          {"-0", 0s},          {"1h30m", 90min},     {"2.5s", 2500ms},  {"500ms", 500ms},
        {"1m0s", 60s},      {"300us", 300us},    {"300\xc2\xb5s", 300us}, {"1ns", 1ns},   {".5s", 500ms},
        {"1.s", 1s},        {"-2s", -2s},        {"+3m", 3min},        {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
        {"9223372036854775807ns", Duration::max()}, {"-9223372036854775808ns", Duration::min()},
    };
    // Units can be chained, a leading "+" or "-" is accepted, and a fraction may leave out digits
    // on one side (".5s", "1.s").
    for (const auto& c : ok) {
        auto d = base::parseDuration(c.in);
        ASSERT_TRUE(d) << c.in << ": " << d.error().message();
        EXPECT_EQ(*d, c.want) << c.in;
    }
    struct {
        const char* in;
        const char* msg;
    } bad[] = {
        {"", "time: invalid duration \"\""},
        {"abc", "time: invalid duration \"abc\""},
        {"1", "time: missing unit in duration \"1\""},
        {"1x", "time: unknown unit \"x\" in duration \"1x\""},
        {"1h-1m", "time: unknown unit \"h-\" in duration \"1h-1m\""},
        {".s", "time: invalid duration \".s\""},
        {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
        {"1\xc3\xa9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
    };
    for (const auto& c : bad) {
        auto d = base::parseDuration(c.in);
        ASSERT_FALSE(d) << c.in;
        EXPECT_EQ(d.error().message(), c.msg);
    }
}

/*
 * Tests base::Time. The zero value formats as year 1 and reports itself as zero. RFC 3339 text
 * must round-trip exactly, with its offset and fraction kept. Equal instants compare equal
 * whatever their offset, and malformed text is refused. formatLocal follows the process time zone,
 * and since() saturates instead of overflowing when the gap exceeds the nanosecond range.
 */
#include "base/time.h"

#include <ctime>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

TEST(Time, ZeroValue) {
    base::Time t;
    EXPECT_TRUE(t.isZero());
    EXPECT_EQ(t.formatRFC3339(), "0001-01-01T00:00:00Z");
    // Against now it is further back than nanoseconds reach: saturated.
    EXPECT_EQ(t.since(base::Time::now()), std::chrono::nanoseconds::min());
    EXPECT_EQ(base::Time::now().since(t), std::chrono::nanoseconds::max());
}

// The written form keeps the parsed offset and drops trailing zeros of the fraction, from one
// digit up to nine.
TEST(Time, RoundTrips) {
    const char* cases[] = {
        "2026-01-02T03:04:05Z",        "2026-01-02T03:04:05.5Z",    "2026-12-31T23:59:59.123456789Z",
        "2026-03-01T10:00:00+02:00",   "1999-12-31T23:00:00-05:30", "0001-01-01T00:00:00Z",
        "2024-02-29T12:00:00.000001Z",
    };
    for (const char* c : cases) {
        auto t = base::Time::parseRFC3339(c);
        ASSERT_TRUE(t) << c << ": " << t.error().message();
        EXPECT_EQ(t->formatRFC3339(), c);
    }
}

// 10:00 at +02:00 is 08:00 UTC, so a and b are one instant; the .100 fraction is written back as
// .1.
TEST(Time, ParsesToTheSameInstant) {
    auto a = base::Time::parseRFC3339("2026-03-01T10:00:00+02:00");
    auto b = base::Time::parseRFC3339("2026-03-01T08:00:00Z");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->unix(), 1772352000);
    auto c = base::Time::parseRFC3339("2026-03-01T08:00:00.100Z");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->formatRFC3339(), "2026-03-01T08:00:00.1Z");
}

// Refused: empty text, a bare date, a space for T, month 13, 30 February, no zone, a dot without
// digits, and text after the zone.
TEST(Time, Refuses) {
    for (const char* c : {"", "2026-01-02", "2026-01-02 03:04:05Z", "2026-13-02T03:04:05Z", "2026-02-30T03:04:05Z",
                          "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zjunk"})
        EXPECT_FALSE(base::Time::parseRFC3339(c)) << c;
}

TEST(Time, FormatsInTheLocalZone) {
    {
        // A POSIX zone needs no zone files: 5:30 east of UTC all year.
        testsupport::ScopedEnv env;
        env.set("TZ", "XST-5:30");
        ::tzset();
        // tzset makes the C library reread TZ. POSIX offsets count west as positive, so -5:30 is
        // 5:30 east. 03:35:07Z thus shows as 09:05:07, and 20:00Z becomes 01:30 on 2026-03-15. The
        // tzset after the block reloads the zone once env has restored TZ.
        auto t = base::Time::parseRFC3339("2026-03-14T03:35:07Z");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->formatLocal("%Y-%m-%d %H:%M:%S"), "2026-03-14 09:05:07");
        EXPECT_EQ(base::Time::parseRFC3339("2026-03-14T20:00:00Z")->formatLocal("%Y-%m-%d"), "2026-03-15");
    }
    ::tzset();
}

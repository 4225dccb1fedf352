/*
 * Checks the conversion between a local calendar time and a tick count whose zero is 1601-01-01 at
 * midnight, at 10,000 ticks per millisecond. Fixed calendar points are converted both ways, every
 * day across 400 years must round-trip, and the live clock readers must agree with each other.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

namespace {

using platform::LocalDateTime;
using platform::LocalDateTimeToTicks;
using platform::TicksToLocalDateTime;

// A calendar time paired with the tick count it must convert to.
struct KnownTime {
    LocalDateTime time;
    std::uint64_t ticks;
};

TEST(LocalTicks, KnownCalendarPointsConvertBothWays) {
    auto at = [](std::uint16_t y, std::uint16_t mo, std::uint16_t d, std::uint16_t dow,
                 std::uint16_t h, std::uint16_t mi, std::uint16_t s, std::uint16_t ms) {
        return LocalDateTime{.year = y,
                             .month = mo,
                             .dayOfWeek = dow,
                             .day = d,
                             .hour = h,
                             .minute = mi,
                             .second = s,
                             .milliseconds = ms};
    };
    // Day of week runs from 0 to 6 with Monday as 1; 2000-02-29 23:59:59.999 ends in 9,990,000
    // ticks for its 999 ms.
    const KnownTime cases[] = {
        {at(1601, 1, 1, 1, 0, 0, 0, 0), 0},  // a Monday
        {at(1970, 1, 1, 4, 0, 0, 0, 0), 116444736000000000ull},
        {at(1900, 3, 1, 4, 0, 0, 0, 0), 94405824000000000ull},         // 1900 is no leap year
        {at(2000, 2, 29, 2, 23, 59, 59, 999), 125963423999990000ull},  // 2000 is one
        {at(2026, 12, 16, 3, 12, 34, 56, 789), 134418980967890000ull},
        {at(9999, 12, 31, 5, 23, 59, 59, 999), 2650467743999990000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time.year);
        EXPECT_EQ(LocalDateTimeToTicks(c.time), c.ticks);
        const LocalDateTime back = TicksToLocalDateTime(c.ticks);
        EXPECT_EQ(back.year, c.time.year);
        EXPECT_EQ(back.month, c.time.month);
        EXPECT_EQ(back.day, c.time.day);
        EXPECT_EQ(back.dayOfWeek, c.time.dayOfWeek);
        EXPECT_EQ(back.hour, c.time.hour);
        EXPECT_EQ(back.minute, c.time.minute);
        EXPECT_EQ(back.second, c.time.second);
        EXPECT_EQ(back.milliseconds, c.time.milliseconds);
    }
}

TEST(LocalTicks, EveryDayOfFourCenturiesRoundTrips) {
    // Walks day by day across two century rules; any slip in the day
    // arithmetic breaks a round trip or the day sequence.
    LocalDateTime previous = TicksToLocalDateTime(0);
    // 146,097 days make one 400-year cycle; starting in 1601 the walk crosses 1700, 1800 and 1900,
    // which are not leap years, and 2000, which is.
    for (std::uint64_t day = 1; day < 146097 + 400; ++day) {
        // Each sample is at noon on its day, away from the day's edges.
        const std::uint64_t ticks =
            day * platform::kTicksPerDay + 12 * 3600 * platform::kTicksPerSecond;
        const LocalDateTime t = TicksToLocalDateTime(ticks);
        ASSERT_EQ(LocalDateTimeToTicks(t), ticks) << day;
        // The weekday must advance by exactly one each day, wrapping from 6 to 0.
        ASSERT_EQ(t.dayOfWeek, (previous.dayOfWeek + 1) % 7) << day;
        // The day of month either rises by one or restarts at 1 when a month ends.
        ASSERT_TRUE(t.day == previous.day + 1 || t.day == 1) << day;
        previous = t;
    }
}

TEST(LocalTicks, SubMillisecondTicksAreDroppedAndEarlyYearsClampToZero) {
    // 12,345 ticks is 1.2345 ms: the 2,345 ticks below a millisecond are dropped.
    EXPECT_EQ(TicksToLocalDateTime(12'345).milliseconds, 1);
    // A date before the tick zero converts to 0 rather than wrapping.
    EXPECT_EQ(LocalDateTimeToTicks({.year = 1600, .month = 12, .day = 31}), 0u);
}

TEST(LocalTicks, NowIsACurrentCalendarTime) {
    const std::uint64_t before = platform::LocalTicksNow();
    const LocalDateTime now = platform::LocalNow();
    const std::uint64_t after = platform::LocalTicksNow();
    EXPECT_GE(now.year, 2024);
    // Allow for a midnight or a clock step between the reads.
    EXPECT_LE(before, after + platform::kTicksPerSecond);
    // The calendar reading converted back to ticks must fall between the two tick readings, give
    // or take a second.
    const std::uint64_t ticks = LocalDateTimeToTicks(now);
    EXPECT_LE(before, ticks + platform::kTicksPerSecond);
    EXPECT_LE(ticks, after + platform::kTicksPerSecond);
    EXPECT_EQ(TicksToLocalDateTime(ticks).dayOfWeek, now.dayOfWeek);
}

}  // namespace

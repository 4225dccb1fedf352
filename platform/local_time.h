// Local time as the system stores it: 100-ns ticks since 1601-01-01 counted on
// the local clock (no conversion to universal time), and the calendar form
// used by the log, the register and the check schedule.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

inline constexpr std::uint64_t kTicksPerMillisecond = 10'000;
inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;
inline constexpr std::uint64_t kTicksPerDay = 864'000'000'000;

// Field for field the Windows SYSTEMTIME.
struct LocalDateTime {
    std::uint16_t year = 1601;
    std::uint16_t month = 1;      // 1-12
    std::uint16_t dayOfWeek = 1;  // 0 = Sunday
    std::uint16_t day = 1;        // 1-31
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
};

// The local wall clock, to the millisecond.
LocalDateTime LocalNow();
std::uint64_t LocalTicksNow();

// Calendar form to ticks; the day of week is ignored. Years before 1601 give 0.
std::uint64_t LocalDateTimeToTicks(const LocalDateTime& time);
// Ticks to calendar form, with the day of week filled in; sub-millisecond
// ticks are dropped.
LocalDateTime TicksToLocalDateTime(std::uint64_t ticks);

// The local clock's offset from UTC in minutes at a local date and time,
// daylight saving included (+180 three hours ahead of UTC); nothing when the
// system cannot say.
std::optional<int> LocalUtcOffsetMinutes(const LocalDateTime& time);
// The local ticks of a moment given in UTC milliseconds since 1970.
std::uint64_t UtcMsToLocalTicks(std::int64_t utcMs);

}  // namespace platform

/*
 * Windows side of local time: the clock comes from GetLocalTime. The UTC offset and the
 * UTC-to-local conversion go through the system's time-zone functions for the active zone
 * (nullptr) and then into ticks.
 */
#include "platform/local_time.h"

#include <windows.h>

namespace platform {

LocalDateTime LocalNow() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    // The aggregate order follows LocalDateTime's fields, which match SYSTEMTIME's order, with day
    // of week before day.
    return LocalDateTime{now.wYear, now.wMonth,  now.wDayOfWeek, now.wDay,
                         now.wHour, now.wMinute, now.wSecond,    now.wMilliseconds};
}

namespace {

std::int64_t FileTimeTicks(const SYSTEMTIME& time) {
    FILETIME file{};
    if (!SystemTimeToFileTime(&time, &file)) {
        // -1 marks failure, which the caller tests for as a negative value.
        return -1;
    }
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(file.dwHighDateTime) << 32) |
                                     file.dwLowDateTime);
}

}  // namespace

std::optional<int> LocalUtcOffsetMinutes(const LocalDateTime& time) {
    const SYSTEMTIME local{time.year, time.month,  0,           time.day,
                           time.hour, time.minute, time.second, 0};
    SYSTEMTIME utc{};
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) {
        return std::nullopt;
    }
    const std::int64_t wall = FileTimeTicks(local);
    const std::int64_t moment = FileTimeTicks(utc);
    if (wall < 0 || moment < 0) {
        return std::nullopt;
    }
    // Both readings are ticks since 1601, and the difference is divided by 600000000 ticks a
    // minute: three hours ahead gives 108000000000 / 600000000 = 180.
    return static_cast<int>((wall - moment) / static_cast<std::int64_t>(kTicksPerSecond * 60));
}

std::uint64_t UtcMsToLocalTicks(std::int64_t utcMs) {
    // 134774 days of 864000000000 ticks each: the ticks from 1601-01-01 to 1970-01-01.
    constexpr std::int64_t kTicksTo1970 = 116'444'736'000'000'000;
    const std::int64_t ticks =
        utcMs * static_cast<std::int64_t>(kTicksPerMillisecond) + kTicksTo1970;
    // Moments before 1601 give 0.
    if (ticks < 0) {
        return 0;
    }
    FILETIME file{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    if (!FileTimeToSystemTime(&file, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return 0;
    }
    return LocalDateTimeToTicks(LocalDateTime{local.wYear, local.wMonth, local.wDayOfWeek,
                                              local.wDay, local.wHour, local.wMinute, local.wSecond,
                                              local.wMilliseconds});
}

}  // namespace platform

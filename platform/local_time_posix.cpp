/*
 * Linux side of local time: the clock is read through clock_gettime and localtime_r. The UTC
 * offset is found by reading the same wall-clock fields once as local time with mktime and once as
 * UTC with timegm.
 */
#include "platform/local_time.h"

#include <ctime>

namespace platform {

LocalDateTime LocalNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    LocalDateTime out;
    out.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    out.month = static_cast<std::uint16_t>(local.tm_mon + 1);
    out.dayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    out.day = static_cast<std::uint16_t>(local.tm_mday);
    out.hour = static_cast<std::uint16_t>(local.tm_hour);
    out.minute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second reads as the 59th, as Windows reports it.
    out.second = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    // tv_nsec is below one second, so this stays in 0-999.
    out.milliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1'000'000);
    return out;
}

std::optional<int> LocalUtcOffsetMinutes(const LocalDateTime& time) {
    tm fields{};
    fields.tm_year = time.year - 1900;
    fields.tm_mon = time.month - 1;
    fields.tm_mday = time.day;
    fields.tm_hour = time.hour;
    fields.tm_min = time.minute;
    fields.tm_sec = time.second;
    // mktime may normalise the struct it is given, so it gets a copy and fields stays intact for
    // timegm.
    tm asLocal = fields;
    asLocal.tm_isdst = -1;  // the zone's rules decide
    const time_t moment = mktime(&asLocal);
    if (moment == static_cast<time_t>(-1)) {
        return std::nullopt;
    }
    tm asUtc = fields;
    const time_t wall = timegm(&asUtc);
    // The same fields are read two ways: at UTC+3 the wall reading is 10800 seconds later than the
    // real moment, giving +180.
    return static_cast<int>((wall - moment) / 60);
}

std::uint64_t UtcMsToLocalTicks(std::int64_t utcMs) {
    // Floor division keeps the milliseconds non-negative: -1500 gives -2 seconds and 500 ms.
    const std::int64_t floorSeconds = utcMs >= 0 ? utcMs / 1000 : -((-utcMs + 999) / 1000);
    const time_t seconds = static_cast<time_t>(floorSeconds);
    tm local{};
    // A moment that localtime_r cannot represent gives 0.
    if (localtime_r(&seconds, &local) == nullptr) {
        return 0;
    }
    // The day of week is left unset, since LocalDateTimeToTicks ignores it.
    LocalDateTime out;
    out.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    out.month = static_cast<std::uint16_t>(local.tm_mon + 1);
    out.day = static_cast<std::uint16_t>(local.tm_mday);
    out.hour = static_cast<std::uint16_t>(local.tm_hour);
    out.minute = static_cast<std::uint16_t>(local.tm_min);
    out.second = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    out.milliseconds = static_cast<std::uint16_t>(utcMs - floorSeconds * 1000);
    return LocalDateTimeToTicks(out);
}

}  // namespace platform

/*
 * Converts between the calendar form and local ticks with integer civil-date arithmetic and no
 * system calls, so both platforms share it. Days are counted from 1970-01-01 and then shifted by
 * the 134774 days between 1601-01-01 and 1970-01-01.
 */
#include "platform/local_time.h"

namespace platform {
namespace {

// Days between 1601-01-01 and the given civil date (proleptic Gregorian).
std::int64_t DaysSince1601(std::int64_t year, unsigned month, unsigned day) {
    // Days-from-civil over 400-year eras, shifted so that March is month 0.
    year -= month <= 2 ? 1 : 0;
    // Uses floor division for negative years, with 146097 days in each 400-year era. For example,
    // 1970-01-01: year becomes 1969, era 4, yearOfEra 369, dayOfYear 306 (January is month 10
    // counted from March), dayOfEra 135080, and 4*146097 + 135080 - 719468 = 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t daysSince1970 = era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
    return daysSince1970 + 134774;  // 1601-01-01 to 1970-01-01
}

}  // namespace

std::uint64_t LocalTicksNow() {
    return LocalDateTimeToTicks(LocalNow());
}

std::uint64_t LocalDateTimeToTicks(const LocalDateTime& time) {
    // Earlier years give 0, which is also the tick count of 1601-01-01 00:00:00.000.
    if (time.year < 1601) {
        return 0;
    }
    const std::int64_t days = DaysSince1601(time.year, time.month, time.day);
    const std::uint64_t ms =
        ((static_cast<std::uint64_t>(time.hour) * 60 + time.minute) * 60 + time.second) * 1000 +
        time.milliseconds;
    return static_cast<std::uint64_t>(days) * kTicksPerDay + ms * kTicksPerMillisecond;
}

LocalDateTime TicksToLocalDateTime(std::uint64_t ticks) {
    const std::int64_t days = static_cast<std::int64_t>(ticks / kTicksPerDay);
    std::uint64_t ms = (ticks % kTicksPerDay) / kTicksPerMillisecond;

    // Civil-from-days, counted from 1970-01-01.
    const std::int64_t z = days - 134774 + 719468;
    // z counts days from 0000-03-01. For example, the ticks of 1970-01-01 give days 134774, z
    // 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, mp 10, day 1, month 1, and
    // year 369 + 1600 + 1 = 1970.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);

    LocalDateTime out;
    out.year = static_cast<std::uint16_t>(year);
    out.month = static_cast<std::uint16_t>(month);
    out.day = static_cast<std::uint16_t>(day);
    out.dayOfWeek = static_cast<std::uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
    out.milliseconds = static_cast<std::uint16_t>(ms % 1000);
    ms /= 1000;
    out.second = static_cast<std::uint16_t>(ms % 60);
    ms /= 60;
    out.minute = static_cast<std::uint16_t>(ms % 60);
    out.hour = static_cast<std::uint16_t>(ms / 60);
    return out;
}

}  // namespace platform

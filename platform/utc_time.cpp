/*
 * Reads the system clock as UTC milliseconds since 1970 and formats such a count as ISO 8601 text
 * with milliseconds and a Z suffix, splitting it into a calendar day and a time of day.
 */
#include "platform/utc_time.h"

#include <chrono>
#include <cstdio>

namespace platform {

std::int64_t UtcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string UtcTimeText(std::int64_t utcMs) {
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds{utcMs}};
    // floor, not a cast, puts a time before 1970 on the day it falls in, so the time of day stays
    // between 0 and 24 hours: for -1 ms the day is 1969-12-31 and the clock 23:59:59.999.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[40];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int{date.year()},
        unsigned{date.month()}, unsigned{date.day()}, static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
        static_cast<int>(clock.subseconds().count()));
    return text;
}

}  // namespace platform

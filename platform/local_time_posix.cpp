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
    out.milliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1'000'000);
    return out;
}

}  // namespace platform

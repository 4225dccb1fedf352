#include "tools/quorvane_client/time_text.h"

#include "platform/local_time.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace quorvaneclient {

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> ParseTime(const std::string& text) {
    if (const auto ticks = ParseDecimal(text); ticks && *ticks >= 0) {
        return ticks;
    }
    platform::LocalDateTime t;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char separator = 0;
    int used = 0;
    const int fields = std::sscanf(text.c_str(), "%4u-%2u-%2u%n%c%2u:%2u:%2u", &y, &mo, &d, &used,
                                   &separator, &h, &mi, &s);
    const bool dateOnly = fields == 3 && static_cast<std::size_t>(used) == text.size();
    const bool dateTime = fields >= 6 && (separator == ' ' || separator == 'T');
    if (!(dateOnly || dateTime) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        s > 59 || y < 1601) {
        return std::nullopt;
    }
    t.year = static_cast<std::uint16_t>(y);
    t.month = static_cast<std::uint16_t>(mo);
    t.day = static_cast<std::uint16_t>(d);
    t.hour = static_cast<std::uint16_t>(h);
    t.minute = static_cast<std::uint16_t>(mi);
    t.second = static_cast<std::uint16_t>(s);
    return static_cast<std::int64_t>(platform::LocalDateTimeToTicks(t));
}

std::string FormatTime(std::int64_t ticks) {
    if (ticks <= 0) {
        return "none";
    }
    const auto t = platform::TicksToLocalDateTime(static_cast<std::uint64_t>(ticks));
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u (%lld)", unsigned{t.year},
                  unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second}, static_cast<long long>(ticks));
    return text;
}

std::optional<std::int64_t> ParseIsoUtc(const std::string& text) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%3uZ%n", &y, &mo, &d, &h, &mi, &s, &ms,
                    &used) != 7 ||
        static_cast<std::size_t>(used) != text.size()) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{y}, month{mo}, day{d}};
    if (!date.ok() || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    const auto time = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    return duration_cast<milliseconds>(time.time_since_epoch()).count();
}

std::string FormatDuration(std::int64_t ms) {
    const std::int64_t s = ms < 0 ? 0 : ms / 1000;
    const auto pair = [](std::int64_t a, const char* aUnit, std::int64_t b, const char* bUnit) {
        return std::to_string(a) + " " + aUnit +
               (b > 0 ? " " + std::to_string(b) + " " + bUnit : "");
    };
    if (s >= 86400) {
        return pair(s / 86400, "d", s % 86400 / 3600, "h");
    }
    if (s >= 3600) {
        return pair(s / 3600, "h", s % 3600 / 60, "min");
    }
    if (s >= 60) {
        return pair(s / 60, "min", s % 60, "s");
    }
    return std::to_string(s) + " s";
}

}  // namespace quorvaneclient

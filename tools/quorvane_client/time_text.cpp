/*
 * Reads numbers and times from the command line as the agent's local ticks, shows ticks as local
 * dates with their zone offset, and reads and formats the status document's UTC times and
 * durations. ParseTime tries a plain tick count first, then a date with an optional time of day
 * and zone. That parse uses the cursor helpers Digits and Take, which move a shared position
 * forward through the text. Conversions to and from local time go through platform functions.
 * ParseIsoUtc and FormatDuration work in milliseconds since 1970 rather than in ticks.
 */
#include "tools/quorvane_client/time_text.h"

#include "platform/local_time.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace quorvaneclient {

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
    std::int64_t value = 0;
    // from_chars accepts a leading '-' but not '+' or spaces, and reports overflow as an error.
    // Any character left over also fails, so "12a" gives nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

namespace {

// Reads exactly `digits` decimal digits at `at`, moving past them.
std::optional<unsigned> Digits(std::string_view text, std::size_t& at, std::size_t digits) {
    // Tests `at > size` first so the subtraction after it cannot wrap around.
    if (at > text.size() || text.size() - at < digits) {
        return std::nullopt;
    }
    unsigned value = 0;
    // On a non-digit, `at` is left part way through the field. Callers treat nullopt as a failure
    // of the whole parse.
    for (std::size_t end = at + digits; at < end; ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
    }
    return value;
}

bool Take(std::string_view text, std::size_t& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

// "+03:00", "-0530" or "Z" as minutes ahead of UTC.
std::optional<int> ZoneOffset(std::string_view zone) {
    if (zone == "Z") {
        return 0;
    }
    // Starts at 1, past the sign. The colon is optional, so "+05:30" and "+0530" both give 330,
    // and "-05:30" gives -330.
    std::size_t at = 1;
    if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) {
        return std::nullopt;
    }
    const auto hours = Digits(zone, at, 2);
    Take(zone, at, ':');
    const auto minutes = Digits(zone, at, 2);
    if (!hours || !minutes || at != zone.size() || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    const int offset = static_cast<int>(*hours * 60 + *minutes);
    return zone[0] == '-' ? -offset : offset;
}

// "+03:00" for 180 minutes.
std::string ZoneText(int minutes) {
    char text[16];
    // ZoneText(-330) gives "-05:30".
    const int size = minutes < 0 ? -minutes : minutes;
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', size / 60, size % 60);
    return text;
}

}  // namespace

std::optional<std::int64_t> ParseTime(const std::string& text) {
    // Text made only of digits, and not negative, is a tick count. "-5" falls through to the date
    // parse and fails there.
    if (const auto ticks = ParseDecimal(text); ticks && *ticks >= 0) {
        return ticks;
    }
    std::size_t at = 0;
    const auto y = Digits(text, at, 4);
    const bool dash1 = Take(text, at, '-');
    const auto mo = Digits(text, at, 2);
    const bool dash2 = Take(text, at, '-');
    const auto d = Digits(text, at, 2);
    // Years before 1601 are refused because ticks count from 1601-01-01.
    if (!y || !dash1 || !mo || !dash2 || !d || *y < 1601) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{static_cast<int>(*y)}, month{*mo}, day{*d}};
    if (!date.ok()) {
        return std::nullopt;  // 2026-02-31 is no day
    }
    unsigned h = 0, mi = 0, sec = 0;
    // A time of day needs all three fields, so "2026-03-01 11:00" is refused.
    if (at < text.size() && (text[at] == ' ' || text[at] == 'T')) {
        ++at;
        const auto hh = Digits(text, at, 2);
        const bool colon1 = Take(text, at, ':');
        const auto mm = Digits(text, at, 2);
        const bool colon2 = Take(text, at, ':');
        const auto ss = Digits(text, at, 2);
        if (!hh || !colon1 || !mm || !colon2 || !ss || *hh > 23 || *mm > 59 || *ss > 59) {
            return std::nullopt;
        }
        h = *hh, mi = *mm, sec = *ss;
    }
    // With no zone the date and time are local and go straight to LocalDateTimeToTicks. A date
    // with no time of day means 00:00:00.
    if (at == text.size()) {
        platform::LocalDateTime t;
        t.year = static_cast<std::uint16_t>(*y);
        t.month = static_cast<std::uint16_t>(*mo);
        t.day = static_cast<std::uint16_t>(*d);
        t.hour = static_cast<std::uint16_t>(h);
        t.minute = static_cast<std::uint16_t>(mi);
        t.second = static_cast<std::uint16_t>(sec);
        return static_cast<std::int64_t>(platform::LocalDateTimeToTicks(t));
    }
    // A zone, after a time of day: the moment in UTC, then the local clock's
    // reading of it.
    const auto offset = ZoneOffset(std::string_view(text).substr(at));
    // A bare date is exactly 10 characters. `at <= 10` therefore means no time of day was read, so
    // a zone right after a date, as in "2026-03-01Z", is refused.
    if (!offset || at <= 10) {
        return std::nullopt;
    }
    // For "2026-03-01T11:00:00+03:00" the offset is 180, which gives 08:00 UTC. That moment is
    // then turned into local ticks.
    const auto utc = sys_days{date} + hours{h} + minutes{mi} + seconds{sec} - minutes{*offset};
    const auto ticks =
        platform::UtcMsToLocalTicks(duration_cast<milliseconds>(utc.time_since_epoch()).count());
    // A result of 0 from the conversion is treated as failure.
    if (ticks == 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(ticks);
}

std::string LocalTimeText(std::int64_t ticks, char separator) {
    const auto t = platform::TicksToLocalDateTime(static_cast<std::uint64_t>(ticks));
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u", unsigned{t.year},
                  unsigned{t.month}, unsigned{t.day}, separator, unsigned{t.hour},
                  unsigned{t.minute}, unsigned{t.second});
    // With ' ' the offset follows after a space, or "local" when the offset is unknown. With 'T'
    // the offset follows directly, or nothing when unknown.
    const auto offset = platform::LocalUtcOffsetMinutes(t);
    return std::string(text) + (separator == ' ' ? " " : "") +
           (offset             ? ZoneText(*offset)
            : separator == ' ' ? "local"
                               : "");
}

std::string FormatTime(std::int64_t ticks) {
    // Zero and negative ticks both read as "none".
    if (ticks <= 0) {
        return "none";
    }
    return LocalTimeText(ticks, ' ') + " (" + std::to_string(ticks) + ")";
}

nlohmann::json TimeJson(std::int64_t ticks) {
    // Ticks of 0 or less become JSON null.
    return ticks > 0 ? nlohmann::json(LocalTimeText(ticks, 'T')) : nlohmann::json();
}

std::optional<std::int64_t> ParseIsoUtc(const std::string& text) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    int used = 0;
    // `used` is set only if the scan reaches the end of the pattern, after the literal "Z". The 7
    // counted fields and a `used` equal to the length together refuse a missing "Z" and any
    // trailing text.
    if (std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%3uZ%n", &y, &mo, &d, &h, &mi, &s, &ms,
                    &used) != 7 ||
        static_cast<std::size_t>(used) != text.size()) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{y}, month{mo}, day{d}};
    // Seconds up to 60 allow a leap second.
    if (!date.ok() || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    const auto time = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    return duration_cast<milliseconds>(time.time_since_epoch()).count();
}

std::string FormatDuration(std::int64_t ms) {
    // Negative lengths clamp to 0, and any part of a second is dropped.
    const std::int64_t s = ms < 0 ? 0 : ms / 1000;
    const auto pair = [](std::int64_t a, const char* aUnit, std::int64_t b, const char* bUnit) {
        return std::to_string(a) + " " + aUnit +
               (b > 0 ? " " + std::to_string(b) + " " + bUnit : "");
    };
    // 93784000 ms is 93784 s, which gives "1 d 1 h". A lower unit of zero is left out, so 7200 s
    // gives "2 h".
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

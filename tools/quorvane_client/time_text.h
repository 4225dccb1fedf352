// Numbers and times as the client reads them from its command line and shows
// them: the agent's local ticks (100 ns since 1601-01-01) and the UTC times of
// its status document.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvaneclient {

// A plain decimal, the whole text, within the type's range.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// A tick count, or a date with an optional time of day, as the agent's local
// ticks: "2026-03-01", "2026-03-01 11:00:00" or "2026-03-01T11:00:00" in local
// time, or with a zone ("Z", "+03:00", "-0530") turned to local time. The
// whole text must be a real date and time.
std::optional<std::int64_t> ParseTime(const std::string& text);
// Ticks as a local date and time with the zone's offset at that time
// ("2026-03-01 11:00:00 +03:00" with ' ', "2026-03-01T11:00:00+03:00" with
// 'T'); the ticks are the agent's local time, read with this computer's zone.
std::string LocalTimeText(std::int64_t ticks, char separator);
// LocalTimeText followed by the tick count; "none" for 0.
std::string FormatTime(std::int64_t ticks);
// LocalTimeText with 'T' as a JSON string; null for 0.
nlohmann::json TimeJson(std::int64_t ticks);

// A time of the status document (UTC, ISO 8601) in milliseconds since 1970.
std::optional<std::int64_t> ParseIsoUtc(const std::string& text);
// A length of time as people read it: "3 d 4 h", "2 h 5 min", "4 min 10 s", "12 s".
std::string FormatDuration(std::int64_t ms);

}  // namespace quorvaneclient

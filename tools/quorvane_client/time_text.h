// Numbers and times as the client reads them from its command line and shows
// them: the agent's local ticks (100 ns since 1601-01-01) and the UTC times of
// its status document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvaneclient {

// A plain decimal, the whole text, within the type's range.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// A tick count, or a local date with an optional time of day, as ticks.
std::optional<std::int64_t> ParseTime(const std::string& text);
// Ticks as a local date and time followed by the count; "none" for 0.
std::string FormatTime(std::int64_t ticks);

// A time of the status document (UTC, ISO 8601) in milliseconds since 1970.
std::optional<std::int64_t> ParseIsoUtc(const std::string& text);
// A length of time as people read it: "3 d 4 h", "2 h 5 min", "4 min 10 s", "12 s".
std::string FormatDuration(std::int64_t ms);

}  // namespace quorvaneclient

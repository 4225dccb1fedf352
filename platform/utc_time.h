// Wall-clock time in UTC, as the agent keeps it where local time would jump at
// daylight-saving changes (capture gaps, the operator's status): milliseconds
// since 1970, shown as ISO 8601.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Now, in UTC milliseconds since 1970.
std::int64_t UtcNowMs();

// A time as the log, the reports and the status show it:
// "2026-03-29T01:30:00.250Z". Times before 1970 are rounded down.
std::string UtcTimeText(std::int64_t utcMs);

}  // namespace platform

// Coverage windows: the spans of time in which the agent was not listening for
// finished jobs (stopped, paused, starting, crashed), kept as capture gaps in
// a table of their own in the register file. Times are UTC, in milliseconds
// since 1970: the register's local ticks jump at daylight-saving changes.
// The writer thread alone writes the table; readers use their own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// The table; the search core never reads it.
inline constexpr const char* CAPTURE_GAPS_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS CaptureGaps (CG_ID INTEGER PRIMARY KEY, "
    "CG_Start INTEGER NOT NULL, CG_End INTEGER, CG_Cause TEXT NOT NULL, "
    "CG_Reconciled INTEGER NOT NULL DEFAULT 0)";

struct CaptureGap {
    std::int64_t id = 0;
    std::int64_t startUtcMs = 0;
    std::optional<std::int64_t> endUtcMs;  // none while the gap is still open
    std::string cause;                     // "stopped", "paused", "crashed", ...
};

// The gaps not yet reconciled with the result folders, oldest first; empty
// when the register has no such table yet. Any thread, on its own connection.
std::vector<CaptureGap> UnreconciledCaptureGaps(sqlite3* db);

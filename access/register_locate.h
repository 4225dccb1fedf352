// "Is this file in the register?": what the register holds of one path, and,
// for a path it does not hold, whether the file's times on this machine fall
// inside a capture gap, the usual reason a document is missing.
#pragma once

#include "register/capture_gaps.h"

#include <cstdint>
#include <optional>
#include <string_view>

struct sqlite3;

// What the register holds of the path.
enum class LocatedAs : std::int64_t {
    NotRegistered = 0,
    Source = 1,         // a document's source file
    Result = 2,         // a listed result file
    RemovedResult = 3,  // a result file the check marked removed
};

// The file itself, as this machine sees it.
enum class LocatedFile : std::int64_t {
    Missing = 0,     // no such file
    Outside = 1,     // there, its times inside no capture gap
    InGap = 2,       // there, written or created inside a capture gap
    Unreadable = 3,  // its times could not be read
};

struct LocateResult {
    LocatedAs as = LocatedAs::NotRegistered;
    std::int64_t documentId = 0;  // SF_ID; 0 when not registered
    // The document's date (a source), the result's date, or when it was
    // marked removed: the register's local ticks; 0 when not registered.
    std::int64_t since = 0;
    LocatedFile file = LocatedFile::Missing;
    std::int64_t fileWriteUtcMs = 0;  // 0 unless the file's times were read
    std::optional<CaptureGap> gap;    // the gap its times fall in
};

// Looks the path up as the search core names files: exactly, and on a file
// system that ignores case, regardless of case when no exact name matches.
// Source names first, then results (a listed one before a removed one).
// nullopt when the register could not be read.
std::optional<LocateResult> LocateInRegister(sqlite3* db, std::u16string_view path,
                                             std::int64_t nowUtcMs);

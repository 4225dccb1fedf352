/*
 * Reads the unreconciled capture gaps from the register into CaptureGap values, ordered by start
 * time, stepping one prepared statement until it stops returning rows.
 */
#include "register/coverage_windows.h"

#include "register/sqlite_toolbox.h"

#include <sqlite3.h>

std::vector<CaptureGap> UnreconciledCaptureGaps(sqlite3* db) {
    std::vector<CaptureGap> gaps;
    const RegisterStatement statement =
        Prepare(db,
                "SELECT CG_ID, CG_Start, CG_End, CG_Cause FROM CaptureGaps "
                "WHERE CG_Reconciled = 0 ORDER BY CG_Start");
    if (!statement) {
        return gaps;  // a register the writer has not given the table yet
    }
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        CaptureGap gap;
        gap.id = sqlite3_column_int64(statement.get(), 0);
        gap.startUtcMs = sqlite3_column_int64(statement.get(), 1);
        // A NULL end column leaves endUtcMs empty, which marks the gap as still open.
        if (sqlite3_column_type(statement.get(), 2) != SQLITE_NULL) {
            gap.endUtcMs = sqlite3_column_int64(statement.get(), 2);
        }
        // When SQLite returns no text, cause stays an empty string.
        if (const auto* cause = sqlite3_column_text(statement.get(), 3)) {
            gap.cause = reinterpret_cast<const char*>(cause);
        }
        gaps.push_back(std::move(gap));
    }
    return gaps;
}

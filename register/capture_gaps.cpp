/*
 * Keeps in the register the periods in which completed jobs were not captured: CaptureGaps rows,
 * open while CG_End is NULL, and the single CaptureStamp row (CS_ID 1) with the last time known to
 * be covered and whether the agent was listening then. In each run, CaptureGapBook::RecordLastRun
 * first opens a gap, either from the note the last stop left or, when the stamp still says
 * listening, as a crash from that stamp; no stamp is written before it. WritePosted then turns
 * posted listening changes into opened and closed gaps, StampInCommit and RenewStamp move the
 * stamp on, and the reconciliation queries read gaps and mark them looked into.
 */
#include "register/capture_gaps.h"

#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/utc_time.h"
#include "register/sqlite_toolbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sqlite3.h>

namespace {

// Always returns a gap; the optional only suits the callers. The last three columns are read only
// from the seven-column queries. A four-column row, as OpenGap reads, leaves reported, filesFound
// and skipped at their defaults.
std::optional<CaptureGap> GapAt(sqlite3_stmt* statement) {
    CaptureGap gap;
    gap.id = sqlite3_column_int64(statement, 0);
    gap.startUtcMs = sqlite3_column_int64(statement, 1);
    if (sqlite3_column_type(statement, 2) != SQLITE_NULL) {
        gap.endUtcMs = sqlite3_column_int64(statement, 2);
    }
    if (const auto* cause = sqlite3_column_text(statement, 3)) {
        gap.cause = reinterpret_cast<const char*>(cause);
    }
    if (sqlite3_column_count(statement) > 4) {
        gap.reported = sqlite3_column_int64(statement, 4) == CAPTURE_GAP_REPORTED;
        if (sqlite3_column_type(statement, 5) != SQLITE_NULL) {
            gap.filesFound = sqlite3_column_int64(statement, 5);
        }
        if (const auto* skipped = sqlite3_column_text(statement, 6)) {
            gap.skipped = reinterpret_cast<const char*>(skipped);
        }
    }
    return gap;
}

// The open gap, if any; `ok` false when the register could not be read.
std::optional<CaptureGap> OpenGap(sqlite3* db, bool& ok) {
    ok = false;
    const RegisterStatement statement =
        Prepare(db,
                "SELECT CG_ID, CG_Start, CG_End, CG_Cause FROM CaptureGaps "
                "WHERE CG_End IS NULL ORDER BY CG_Start LIMIT 1");
    if (!statement) {
        return std::nullopt;
    }
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
        ok = true;
        return GapAt(statement.get());
    }
    // No row still counts as a good read, so a caller can tell "no open gap" apart from "could not
    // read".
    ok = rc == SQLITE_DONE;
    return std::nullopt;
}

// Integers bind to parameters 1, 2 and so on, and the text, when there is one, binds to the next.
// A default string_view has a null data() and binds nothing, while an empty non-null text binds
// ''. True only when the statement completes with SQLITE_DONE.
bool Run(sqlite3* db, const char* sql, std::initializer_list<std::int64_t> values,
         std::string_view text = {}) {
    const RegisterStatement statement = Prepare(db, sql);
    if (!statement) {
        return false;
    }
    int index = 1;
    for (const std::int64_t value : values) {
        sqlite3_bind_int64(statement.get(), index++, value);
    }
    if (text.data() != nullptr) {
        sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    return sqlite3_step(statement.get()) == SQLITE_DONE;
}

// Opens a gap at the time and marks the register as not listening.
// The gap opened, or nothing when it could not be stored.
std::optional<CaptureGap> InsertOpenGap(sqlite3* db, std::int64_t startUtcMs,
                                        std::string_view cause) {
    if (!Run(db, "INSERT INTO CaptureGaps (CG_Start, CG_Cause) VALUES (?, ?)", {startUtcMs},
             cause)) {
        return std::nullopt;
    }
    // Taken before the UPDATE that follows, which stores the id of the new gap row for the
    // returned gap.
    const std::int64_t id = sqlite3_last_insert_rowid(db);
    // An open gap and a listening stamp never go together, so the stamp is left stale rather than
    // moved, and a later RecordLastRun sees no crash.
    if (!Run(db, "UPDATE CaptureStamp SET CS_Listening = 0 WHERE CS_ID = 1", {})) {
        return std::nullopt;
    }
    return CaptureGap{
        .id = id, .startUtcMs = startUtcMs, .endUtcMs = std::nullopt, .cause = std::string(cause)};
}

}  // namespace

std::vector<CaptureGap> UnreconciledCaptureGaps(sqlite3* db) {
    std::vector<CaptureGap> gaps;
    const RegisterStatement statement =
        Prepare(db,
                "SELECT CG_ID, CG_Start, CG_End, CG_Cause, CG_Reconciled, CG_Found, CG_Skipped "
                "FROM CaptureGaps WHERE CG_Reconciled <> 1 ORDER BY CG_Start");
    if (!statement) {
        return gaps;  // a register the writer has not given the table yet
    }
    // A step error ends the loop quietly, returning the gaps read so far.
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        gaps.push_back(*GapAt(statement.get()));
    }
    return gaps;
}

std::vector<LookedIntoGap> CaptureGapsLookedIntoBefore(sqlite3* db, std::int64_t startUtcMs) {
    std::vector<LookedIntoGap> gaps;
    const RegisterStatement statement =
        Prepare(db,
                "SELECT CG_ID, CG_Start, CG_End, CG_ReconciledAt FROM CaptureGaps "
                "WHERE CG_Start < ?1 AND CG_End IS NOT NULL AND CG_ReconciledAt IS NOT NULL "
                "ORDER BY CG_Start");
    if (!statement || sqlite3_bind_int64(statement.get(), 1, startUtcMs) != SQLITE_OK) {
        return gaps;
    }
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        LookedIntoGap looked;
        looked.gap.id = sqlite3_column_int64(statement.get(), 0);
        looked.gap.startUtcMs = sqlite3_column_int64(statement.get(), 1);
        looked.gap.endUtcMs = sqlite3_column_int64(statement.get(), 2);
        looked.lookedAtUtcMs = sqlite3_column_int64(statement.get(), 3);
        gaps.push_back(std::move(looked));
    }
    return gaps;
}

std::vector<CaptureGap> CaptureGapsBetween(sqlite3* db, std::int64_t fromUtcMs,
                                           std::int64_t toUtcMs) {
    std::vector<CaptureGap> gaps;
    // An overlap test. Example: for 15 to 30, a gap from 10 to 20 is returned, one from 5 to 9 is
    // not, and an open gap that starts before 30 always is.
    const RegisterStatement statement =
        Prepare(db,
                "SELECT CG_ID, CG_Start, CG_End, CG_Cause, CG_Reconciled, CG_Found, CG_Skipped "
                "FROM CaptureGaps WHERE CG_Start <= ?2 AND (CG_End IS NULL OR CG_End >= ?1) "
                "ORDER BY CG_Start");
    if (!statement) {
        return gaps;
    }
    sqlite3_bind_int64(statement.get(), 1, fromUtcMs);
    sqlite3_bind_int64(statement.get(), 2, toUtcMs);
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        gaps.push_back(*GapAt(statement.get()));
    }
    return gaps;
}

// The SELECT with LIMIT 0 only prepares when CG_Skipped exists, so the ALTER runs only on an older
// table, and only its failure fails the call.
bool CoverageCreateTables(sqlite3* db) {
    if (Exec(db, CAPTURE_GAPS_CREATE_SQL) != SQLITE_OK ||
        Exec(db, CAPTURE_STAMP_CREATE_SQL) != SQLITE_OK) {
        return false;
    }
    // A table made before the skipped folders were kept.
    if (!Prepare(db, "SELECT CG_Skipped FROM CaptureGaps LIMIT 0") &&
        Exec(db, "ALTER TABLE CaptureGaps ADD COLUMN CG_Skipped TEXT") != SQLITE_OK) {
        return false;
    }
    return true;
}

bool CoverageOpenCrashGap(sqlite3* db, std::int64_t atUtcMs, std::optional<CaptureGap>& opened) {
    opened.reset();
    const bool stored = InTransaction(db, [&] {
        // Only a stamp still marked listening is read: one cleared by an opened gap or a stop in
        // order means nothing crashed.
        const RegisterStatement stamp =
            Prepare(db, "SELECT CS_Time FROM CaptureStamp WHERE CS_ID = 1 AND CS_Listening = 1");
        if (!stamp) {
            return false;
        }
        const int rc = sqlite3_step(stamp.get());
        if (rc != SQLITE_ROW) {
            // One left in order keeps its stamp; a new one gets its first.
            return rc == SQLITE_DONE &&
                   Run(db,
                       "INSERT OR IGNORE INTO CaptureStamp (CS_ID, CS_Time, CS_Listening) "
                       "VALUES (1, ?, 1)",
                       {atUtcMs});
        }
        // The gap starts at the last time known covered, not at now, so every job since the stamp
        // is inside it.
        const std::int64_t since = sqlite3_column_int64(stamp.get(), 0);
        bool ok = false;
        // When a gap is already open it is kept as it is. A failed read returns false, so the
        // transaction stores nothing.
        if (OpenGap(db, ok) || !ok) {
            return ok;
        }
        // InsertOpenGap also clears the listening flag, so a second call in the same run finds no
        // listening stamp and opens nothing.
        opened = InsertOpenGap(db, since, CAPTURE_GAP_CRASHED);
        return opened.has_value();
    });
    if (!stored) {
        opened.reset();
    }
    return stored;
}

bool CoverageRecordLastStop(sqlite3* db, std::int64_t startUtcMs, std::string_view cause,
                            std::optional<CaptureGap>& opened) {
    opened.reset();
    std::optional<CaptureGap> gap;
    const bool stored = InTransaction(db, [&] {
        bool ok = false;
        gap = OpenGap(db, ok);
        if (!ok) {
            return false;
        }
        if (gap) {
            // The gap only grows backward. Example: an open gap from 1,000 and a note from 800
            // become one from 800 with the note's cause; a note from 1,200 leaves the start at
            // 1,000 but still takes its cause.
            gap->startUtcMs = std::min(gap->startUtcMs, startUtcMs);
            gap->cause = std::string(cause);
            return Run(db, "UPDATE CaptureGaps SET CG_Start = ?1, CG_Cause = ?3 WHERE CG_ID = ?2",
                       {gap->startUtcMs, gap->id}, cause);
        }
        gap = InsertOpenGap(db, startUtcMs, cause);
        return gap.has_value();
    });
    if (stored) {
        opened = std::move(gap);
    }
    return stored;
}

bool CoverageListeningStopped(sqlite3* db, std::int64_t atUtcMs, std::string_view cause) {
    // Opens a gap only when none is open, so a repeated stop keeps the first stop's time and
    // cause.
    return InTransaction(db, [&] {
        bool ok = false;
        if (OpenGap(db, ok) || !ok) {
            return ok;
        }
        return InsertOpenGap(db, atUtcMs, cause).has_value();
    });
}

bool CoverageListeningStarted(sqlite3* db, std::int64_t atUtcMs,
                              std::optional<CaptureGap>& closed) {
    closed.reset();
    std::optional<CaptureGap> gap;
    const bool stored = InTransaction(db, [&] {
        bool ok = false;
        gap = OpenGap(db, ok);
        if (!ok) {
            return false;
        }
        if (gap) {
            // A clock set back while the agent was away gives an empty gap,
            // never one that ends before it starts.
            gap->endUtcMs = std::max(atUtcMs, gap->startUtcMs);
            // The UPDATE closes every open gap, not just the earliest one read, so none is left
            // open when listening resumes.
            if (!Run(db, "UPDATE CaptureGaps SET CG_End = ? WHERE CG_End IS NULL",
                     {*gap->endUtcMs})) {
                return false;
            }
        }
        // A listening stamp is never moved back: a commit or a renewal
        // written before this request, though later than its time, still
        // holds every job captured before it.
        return Run(db,
                   "INSERT INTO CaptureStamp (CS_ID, CS_Time, CS_Listening) VALUES (1, ?, 1) "
                   "ON CONFLICT (CS_ID) DO UPDATE SET CS_Time = CASE WHEN CS_Listening = 1 "
                   "THEN max(CS_Time, excluded.CS_Time) ELSE excluded.CS_Time END, "
                   "CS_Listening = 1",
                   {atUtcMs});
    });
    if (stored) {
        closed = std::move(gap);
    }
    return stored;
}

// Only a listening stamp moves. When capture is not listening, no row changes, yet the step still
// completes and the call reports true.
bool CoverageStamp(sqlite3* db, std::int64_t atUtcMs) {
    return Run(db, "UPDATE CaptureStamp SET CS_Time = ? WHERE CS_ID = 1 AND CS_Listening = 1",
               {atUtcMs});
}

// An empty stamp means the table has no row yet; nullopt means either read failed.
std::optional<CoverageState> CoverageReadState(sqlite3* db) {
    CoverageState state;
    const RegisterStatement stamp =
        Prepare(db, "SELECT CS_Time, CS_Listening FROM CaptureStamp WHERE CS_ID = 1");
    if (!stamp) {
        return std::nullopt;
    }
    const int rc = sqlite3_step(stamp.get());
    if (rc == SQLITE_ROW) {
        state.stamp = CoverageState::Stamp{.atUtcMs = sqlite3_column_int64(stamp.get(), 0),
                                           .listening = sqlite3_column_int64(stamp.get(), 1) != 0};
    } else if (rc != SQLITE_DONE) {
        return std::nullopt;
    }
    bool ok = false;
    state.openGap = OpenGap(db, ok);
    if (!ok) {
        return std::nullopt;
    }
    return state;
}

// Writes a read state onto `db`: the stamp row is replaced outright, while the open gap is added
// only when `db` has none open.
bool CoverageCarryOver(sqlite3* db, const CoverageState& state) {
    return InTransaction(db, [&] {
        if (state.stamp &&
            !Run(db,
                 "INSERT OR REPLACE INTO CaptureStamp (CS_ID, CS_Time, CS_Listening) "
                 "VALUES (1, ?, ?)",
                 {state.stamp->atUtcMs, state.stamp->listening ? 1 : 0})) {
            return false;
        }
        if (!state.openGap) {
            return true;
        }
        bool ok = false;
        if (OpenGap(db, ok) || !ok) {
            return ok;  // the file keeps the gap it has open
        }
        return Run(db, "INSERT INTO CaptureGaps (CG_Start, CG_Cause) VALUES (?, ?)",
                   {state.openGap->startUtcMs}, state.openGap->cause);
    });
}

// Yes, no, or nullopt on a failed read. The LIMIT covers the whole UNION, so reading stops at the
// first match in either table.
std::optional<bool> CoverageFileRegistered(sqlite3* db, std::u16string_view name) {
    // Each half is served by its table's name index.
    const RegisterStatement statement =
        Prepare(db,
                "SELECT 1 FROM SourceFiles WHERE SF_FileName = ?1 UNION ALL "
                "SELECT 1 FROM RecognizedFiles WHERE RF_FileName = ?1 LIMIT 1");
    if (!statement || BindText(statement.get(), 1, name) != SQLITE_OK) {
        return std::nullopt;
    }
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return std::nullopt;
}

bool CoverageMarkReconciled(sqlite3* db, std::int64_t gapId, std::int64_t atUtcMs,
                            const CaptureGapMark& mark, std::int64_t documentsRegistered) {
    // Parameters 1 to 5 are the five integers and 6 is the skipped text, which NULLIF stores as
    // NULL when empty. Exactly one changed row is needed, so an unknown id or a gap still open
    // gives false.
    return Run(db,
               "UPDATE CaptureGaps SET CG_Reconciled = ?1, CG_ReconciledAt = ?2, CG_Found = ?3, "
               "CG_Registered = ?4, CG_Skipped = NULLIF(?6, '') "
               "WHERE CG_ID = ?5 AND CG_End IS NOT NULL",
               {mark.reported ? CAPTURE_GAP_REPORTED : CAPTURE_GAP_RECONCILED, atUtcMs,
                mark.filesFound, documentsRegistered, gapId},
               mark.skipped) &&
           sqlite3_changes(db) == 1;
}

namespace {

void ReportClosedGap(const CaptureGap& gap, std::chrono::milliseconds reportPeriod) {
    const std::int64_t length = *gap.endUtcMs - gap.startUtcMs;
    const std::string start = platform::UtcTimeText(gap.startUtcMs);
    const std::string end = platform::UtcTimeText(*gap.endUtcMs);
    const long long seconds = length / 1000;
    // A crash is told however short: nothing but this says it happened.
    if (length <= reportPeriod.count() && gap.cause != CAPTURE_GAP_CRASHED) {
        LogFormat(LOG_INFO, 0,
                  "FilesQueueThread: capture gap (%s) closed: from %s to %s, %lld seconds.",
                  gap.cause.c_str(), start.c_str(), end.c_str(), seconds);
        return;
    }
    LogFormat(LOG_ERROR, 0,
              "FilesQueueThread: capture gap (%s) closed: from %s to %s, %lld seconds; jobs "
              "completed in it were not captured.",
              gap.cause.c_str(), start.c_str(), end.c_str(), seconds);
    ReportOperatorEvent(OperatorEvent::CaptureGap,
                        "Nothing was captured from " + start + " to " + end + " (" +
                            std::to_string(seconds) + " seconds, " + gap.cause +
                            "): documents completed then are not in the register.");
}

}  // namespace

// Resets the per-run state: no note, nothing recorded, and a zero last-stamp time.
void CaptureGapBook::Begin(std::chrono::milliseconds reportPeriod) {
    reportPeriod_ = reportPeriod;
    lastStopNote_.reset();
    lastRunRecorded_ = false;
    lastStamp_ = {};
}

void CaptureGapBook::SetLastStopNote(std::optional<KeptStopNote> note) {
    lastStopNote_ = std::move(note);
}

bool CaptureGapBook::RecordLastRun(sqlite3* db) {
    if (lastRunRecorded_) {
        return true;
    }
    std::optional<CaptureGap> gap;
    // A note from the last stop takes precedence over the crash check: the stop is recorded as its
    // own gap, and the stamp it left is not read as a crash.
    if (lastStopNote_) {
        if (!CoverageRecordLastStop(db, lastStopNote_->gapStartUtcMs, lastStopNote_->cause, gap)) {
            return false;  // tried again at the next pass
        }
        lastRunRecorded_ = true;
        lastStopNote_.reset();
        if (gap) {
            const std::string start = platform::UtcTimeText(gap->startUtcMs);
            LogFormat(LOG_ERROR, 0, "FilesQueueThread: capture gap from %s (%s).", start.c_str(),
                      gap->cause.c_str());
        }
        return true;
    }
    // On failure lastRunRecorded_ stays false. StampInCommit and RenewStamp then write nothing, so
    // the old stamp still marks where a crash gap must start when the next pass retries.
    if (!CoverageOpenCrashGap(db, platform::UtcNowMs(), gap)) {
        return false;  // looked for again at the next pass
    }
    lastRunRecorded_ = true;
    if (gap) {
        const std::string start = platform::UtcTimeText(gap->startUtcMs);
        LogFormat(LOG_ERROR, 0,
                  "FilesQueueThread: the agent was not stopped in order; jobs completed since "
                  "%s may not be captured: a capture gap is opened there.",
                  start.c_str());
    }
    return true;
}

bool CaptureGapBook::WritePosted(sqlite3* db) {
    // Posted changes are applied oldest first. Each is dropped only after it is stored, so a
    // failure leaves it, and those after it, for the next pass, in order.
    while (const auto change = inbox_.FirstListening()) {
        std::optional<CaptureGap> closed;
        const bool stored =
            change->stoppedCause
                ? CoverageListeningStopped(db, change->atUtcMs, *change->stoppedCause)
                : CoverageListeningStarted(db, change->atUtcMs, closed);
        if (!stored) {
            return false;
        }
        inbox_.DropFirstListening();
        if (closed) {
            ReportClosedGap(*closed, reportPeriod_);
        }
    }
    return true;
}

void CaptureGapBook::StampInCommit(sqlite3* db, std::int64_t drainedAtUtcMs) {
    // lastStamp_ moves only when the stamp was written, so RenewStamp's period counts from the
    // last successful one.
    if (lastRunRecorded_ && CoverageStamp(db, drainedAtUtcMs)) {
        lastStamp_ = platform::SyncClock::now();
    }
}

// The time is taken before the queue is looked at, so every record queued
// before it was already written.
void CaptureGapBook::RenewStamp(sqlite3* db, const std::function<bool()>& queueEmpty) {
    // Renewed at most once per FILES_QUEUE_STAMP_PERIOD. A non-empty queue skips the renewal,
    // because its records are not yet written.
    if (!lastRunRecorded_ || platform::SyncClock::now() - lastStamp_ < FILES_QUEUE_STAMP_PERIOD) {
        return;
    }
    const std::int64_t now = platform::UtcNowMs();
    if (queueEmpty() && CoverageStamp(db, now)) {
        lastStamp_ = platform::SyncClock::now();
    }
}

std::optional<KeptStopNote> CaptureGapBook::StopNote(std::size_t lostCount,
                                                     std::int64_t lostFromUtcMs) const {
    std::optional<KeptStopNote> note;
    if (const auto stop = inbox_.FirstStop()) {
        const std::string& cause = *stop->stoppedCause;
        note = KeptStopNote{
            stop->atUtcMs,
            (cause == CAPTURE_GAP_STOPPED ? cause + " in order" : cause) + ", gap row not written"};
    }
    // Lost documents replace the stop note and move its start back. Example: a stop at 10,000 with
    // 3 documents lost from 8,000 gives a start of 8,000 and "stopped in order, 3 documents
    // neither written nor kept"; with no stop posted, the start is the earlier of now and 8,000.
    if (lostCount > 0) {
        const std::int64_t start =
            std::min(note ? note->gapStartUtcMs : platform::UtcNowMs(), lostFromUtcMs);
        note = KeptStopNote{start, "stopped in order, " + std::to_string(lostCount) +
                                       " documents neither written nor kept"};
    }
    return note;
}

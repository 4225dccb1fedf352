// Capture gaps: the spans of time in which the agent was not listening for
// finished jobs (stopped, paused, starting, crashed), kept in a table of their
// own in the register file, and the writer's bookkeeping of them. Times are
// UTC, in milliseconds since 1970: the register's local ticks jump at
// daylight-saving changes. The writer thread alone writes the tables; readers
// use their own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "register/kept_records.h"
#include "register/writer_inbox.h"

struct sqlite3;

// The table; the search core never reads it. CG_Reconciled is one of the
// CAPTURE_GAP_* states below; CG_Skipped names the subfolders the look could
// not read, which it left out.
inline constexpr const char* CAPTURE_GAPS_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS CaptureGaps (CG_ID INTEGER PRIMARY KEY, "
    "CG_Start INTEGER NOT NULL, CG_End INTEGER, CG_Cause TEXT NOT NULL, "
    "CG_Reconciled INTEGER NOT NULL DEFAULT 0, CG_ReconciledAt INTEGER, CG_Found INTEGER, "
    "CG_Registered INTEGER, CG_Skipped TEXT)";

// Not looked into yet (or a look had to wait).
inline constexpr std::int64_t CAPTURE_GAP_UNRECONCILED = 0;
// Looked into: nothing missing, or its documents registered, or its report
// acknowledged by the operator.
inline constexpr std::int64_t CAPTURE_GAP_RECONCILED = 1;
// Its documents were found and reported, not registered: they are still
// missing from the register, so the gap stays listed.
inline constexpr std::int64_t CAPTURE_GAP_REPORTED = 2;

// One row: whether the agent was listening when the writer last wrote it, and
// the writer's stamp: every job captured before CS_Time is in the register.
inline constexpr const char* CAPTURE_STAMP_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS CaptureStamp (CS_ID INTEGER PRIMARY KEY CHECK (CS_ID = 1), "
    "CS_Time INTEGER NOT NULL, CS_Listening INTEGER NOT NULL)";

// The causes a gap is opened with.
inline constexpr std::string_view CAPTURE_GAP_STOPPED = "stopped";
inline constexpr std::string_view CAPTURE_GAP_PAUSED = "paused";
inline constexpr std::string_view CAPTURE_GAP_CRASHED = "crashed";
inline constexpr std::string_view CAPTURE_GAP_SESSION_LOST = "session lost";

struct CaptureGap {
    std::int64_t id = 0;
    std::int64_t startUtcMs = 0;
    std::optional<std::int64_t> endUtcMs;      // none while the gap is still open
    std::string cause;                         // "stopped", "paused", "crashed", ...
    bool reported = false;                     // CAPTURE_GAP_REPORTED
    std::optional<std::int64_t> filesFound{};  // once looked into
    std::string skipped{};                     // the subfolders left out, as logged
};

// The gaps not yet reconciled with the result folders, reported ones too,
// oldest first; empty when the register has no such table yet. Any thread,
// on its own connection.
std::vector<CaptureGap> UnreconciledCaptureGaps(sqlite3* db);

// A gap already looked into, and when: a file of its widened window that
// was written, and settled, before then was its to report or register.
struct LookedIntoGap {
    CaptureGap gap;
    std::int64_t lookedAtUtcMs = 0;
};

// The closed gaps that started before `startUtcMs` and have been looked
// into, oldest first; empty when the register has no such table yet. Any
// thread, on its own connection.
std::vector<LookedIntoGap> CaptureGapsLookedIntoBefore(sqlite3* db, std::int64_t startUtcMs);

// Every gap, reconciled or not, that overlaps the span from `fromUtcMs` to
// `toUtcMs` (an open gap reaching to now), oldest first; empty when the
// register has no such table or cannot be read. Any thread, on its own
// connection.
std::vector<CaptureGap> CaptureGapsBetween(sqlite3* db, std::int64_t fromUtcMs,
                                           std::int64_t toUtcMs);

// The rest is the writer's, on its connection. Each returns false (nothing
// changed) when the register refused; the caller tries again later.

// Creates the two tables where missing, and the columns a register made by
// an earlier version lacks.
bool CoverageCreateTables(sqlite3* db);

// At the writer's first open: a register that shows the agent listening with
// no gap open was left by a crash, so a gap is opened from the last stamp
// and returned in `opened`. A register that has no stamp yet (a new one) is
// stamped listening from `atUtcMs`: jobs are captured as soon as the start
// returns, and a crash before listening is recorded must still open a gap.
bool CoverageOpenCrashGap(sqlite3* db, std::int64_t atUtcMs, std::optional<CaptureGap>& opened);

// At the writer's first open after a stop that could not record its gap, or
// lost documents, instead of the crash's gap: the gap is opened at
// `startUtcMs` with `cause`, or, when the stop did record one, the open gap
// is moved back to `startUtcMs` if that is earlier and given `cause`.
bool CoverageRecordLastStop(sqlite3* db, std::int64_t startUtcMs, std::string_view cause,
                            std::optional<CaptureGap>& opened);

// Listening stopped at `atUtcMs`: a gap is opened unless one is open already.
bool CoverageListeningStopped(sqlite3* db, std::int64_t atUtcMs, std::string_view cause);

// Listening started again at `atUtcMs`: the open gap, if any, is closed there
// and returned in `closed`; the register shows the agent listening.
bool CoverageListeningStarted(sqlite3* db, std::int64_t atUtcMs, std::optional<CaptureGap>& closed);

// Whether a file is listed in the register as a source or a result, by its
// exact name; nullopt when the register could not be read.
std::optional<bool> CoverageFileRegistered(sqlite3* db, std::u16string_view name);

// Marks a closed gap reconciled (or reported) at `atUtcMs`, with the files
// found in it and the documents registered from them, inside the caller's
// transaction.
bool CoverageMarkReconciled(sqlite3* db, std::int64_t gapId, std::int64_t atUtcMs,
                            const CaptureGapMark& mark, std::int64_t documentsRegistered);

// The writer's stamp, inside the caller's transaction or on its own; only
// while the register shows the agent listening.
bool CoverageStamp(sqlite3* db, std::int64_t atUtcMs);

// What a register shows of the agent's listening: its stamp row, if any,
// and its open gap, if any.
struct CoverageState {
    struct Stamp {
        std::int64_t atUtcMs = 0;
        bool listening = false;
    };
    std::optional<Stamp> stamp;
    std::optional<CaptureGap> openGap;
};

// The state the register shows; nullopt when it could not be read.
std::optional<CoverageState> CoverageReadState(sqlite3* db);

// Gives a register put in the place of another (a new, restored or
// replaced file) the state the other showed, so that a crash right after
// still opens a gap at the next start: the stamp row is written over, and
// the open gap is added unless the file has one open already.
bool CoverageCarryOver(sqlite3* db, const CoverageState& state);

// How often the idle writer renews its stamp (every job captured before it is
// in the register), from which a crash's capture gap starts.
inline constexpr std::chrono::milliseconds FILES_QUEUE_STAMP_PERIOD{5'000};
// A capture gap longer than this is reported to the operator when it closes.
inline constexpr std::chrono::minutes CAPTURE_GAP_REPORT_PERIOD{2};

// The writer's bookkeeping of capture gaps: the stops and starts of listening
// taken from the writer's inbox, how the last run ended, and the writer's
// stamp. The writer thread's, on its connection.
class CaptureGapBook {
  public:
    explicit CaptureGapBook(WriterInbox& inbox) : inbox_(inbox) {}

    // A new run of the writer: what a run before could not record is known
    // from the register. A closed gap longer than `reportPeriod` is told the
    // operator.
    void Begin(std::chrono::milliseconds reportPeriod);

    // The note kept at the last stop, read back at the start: how its gap
    // is recorded instead of a crash's.
    void SetLastStopNote(std::optional<KeptStopNote> note);
    // At the first open of a run: records how the last run ended (a crash's
    // gap, or the kept note's) and that this one listens. True once the
    // register has it; until then nothing else of the gaps is written.
    bool RecordLastRun(sqlite3* db);
    bool LastRunRecorded() const { return lastRunRecorded_; }

    // The stops and starts of listening in the inbox, in order; false when
    // the register refused one, which stays first in line for the next pass.
    bool WritePosted(sqlite3* db);

    // The writer's stamp inside the commit that drained the queue at
    // `drainedAtUtcMs`; and, when the queue is found empty, renewed every
    // FILES_QUEUE_STAMP_PERIOD on its own.
    void StampInCommit(sqlite3* db, std::int64_t drainedAtUtcMs);
    void RenewStamp(sqlite3* db, const std::function<bool()>& queueEmpty);

    // What the next start must record of this stop when the register has
    // not got it: the stop's gap row not written, or `lostCount` documents
    // lost, the earliest captured at `lostFromUtcMs` (the gap starts no
    // later than now).
    std::optional<KeptStopNote> StopNote(std::size_t lostCount, std::int64_t lostFromUtcMs) const;

  private:
    WriterInbox& inbox_;
    // The writer thread's alone.
    std::chrono::milliseconds reportPeriod_{0};
    std::optional<KeptStopNote> lastStopNote_;
    // Read also by a pass a caller runs itself (SaveAllRecordsToFile).
    std::atomic<bool> lastRunRecorded_{false};
    platform::SyncClock::time_point lastStamp_{};
};

// The register check: compares the register with the disk, on request and on
// the schedule kept in the configuration. One run purges removal marks 14 days
// old or older, looks up the file of every result still listed, marks the
// results whose files are gone as removed, deletes their source rows and
// compacts the file. Its progress is readable at any time from any thread.
//
// A safety valve guards the marking: a run that finds more than
// DatabaseClearMaxRemovedPercent of the listed results missing, and more than
// DATABASE_CLEAR_WITHHOLD_FLOOR of them, takes that for a share or an archive
// gone astray rather than documents deleted: it marks none, keeps every
// source row, stores only its purge, and says so in the log and an operator
// event with the folders that hold most of the missing files. An operator
// lets one run through on purpose (SetDbCheckStartForced).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/local_time.h"

// First schedule test after the start, and the period of the following ones.
inline constexpr std::chrono::milliseconds DATABASE_CLEAR_TIMER_FIRST{10'000};
inline constexpr std::chrono::milliseconds DATABASE_CLEAR_TIMER_PERIOD{120'000};
// Removal marks this old or older are purged: 14 days in ticks.
inline constexpr std::uint64_t DATABASE_CLEAR_PURGE_AGE = 12'096'000'000'000;
// Keys of missing results gathered before one marking statement.
inline constexpr std::size_t DATABASE_CLEAR_KEYS_MAX = 32'000;
// The marking statement's buffer, and the length past which no key is added.
inline constexpr std::size_t DATABASE_CLEAR_MARK_BUFFER = 640'200;
inline constexpr std::size_t DATABASE_CLEAR_MARK_LIMIT = 639'999;
// The removal limit: DatabaseClearMaxRemovedPercent when it cannot be read;
// values of 100 or more let every run mark what it finds, and 0 withholds
// every run that finds more than the floor missing.
inline constexpr std::uint32_t DATABASE_CLEAR_MAX_REMOVED_PERCENT_DEFAULT = 10;
// Up to this many missing results a run always marks them, whatever the share.
inline constexpr std::int64_t DATABASE_CLEAR_WITHHOLD_FLOOR = 100;
// How many folders a withheld run names, those with most missing files first.
inline constexpr std::size_t DATABASE_CLEAR_WITHHELD_FOLDERS = 5;

// The progress of the current or last run, read as one consistent whole.
struct DbCheckStateValues {
    std::int32_t bStarted = 0;              // 1 while a run is in progress
    std::int64_t iRecordsCount = 0;         // results listed as present before the scan
    std::int64_t iRemovedRecordsCount = 0;  // results found missing so far
    std::int64_t iCurrentRecord = 0;        // results scanned so far
};
// Never waits for the check; safe from any thread at any time.
DbCheckStateValues DbCheckState();

// How the last run went, for the operator's status.
struct CheckRunSummary {
    std::int64_t endedUtcMs = 0;  // Unix time in ms (UTC); 0: no run has ended since the start
    std::int64_t listed = 0;      // results listed as present before the scan
    std::int64_t missing = 0;     // results found missing
    bool withheld = false;        // more were missing than the removal limit allows: none marked
    bool forced = false;          // an operator let this run through the removal limit
};
// Safe from any thread at any time.
CheckRunSummary LastCheckRun();

// Ask for a run now / ask a starting run to give up. They act only while the
// check thread lives (from InitDatabaseClearThread to FreeDatabaseClearThread);
// outside that span they do nothing and return false. Safe from any thread.
bool SetDbCheckStartEvent();
bool SetDbCheckStopEvent();
// A run now, like SetDbCheckStartEvent, and the next run to begin is let
// through the removal limit once. The permission lives only as long as the
// check thread: it is dropped when the thread stops.
bool SetDbCheckStartForced();

// The local clock a run reads.
using DatabaseClearClock = std::function<platform::LocalDateTime()>;

// The points a run passes, in order.
enum class DatabaseClearStage {
    Begun,       // exclusive transaction held, purge not yet run
    Scanning,    // before each scanned row is taken (its file looked up a batch ahead)
    Marking,     // before each marking UPDATE
    Compacting,  // cleaning committed, before the second exclusive begin
    Ended,       // the run is over and bStarted is 0 again
};
using DatabaseClearStageObserver = std::function<void(DatabaseClearStage stage)>;

// How the check runs: given to the thread when it starts, or to one run.
struct DatabaseClearOptions {
    // The timer's first schedule test after the start, and its period.
    std::chrono::milliseconds firstTest = DATABASE_CLEAR_TIMER_FIRST;
    std::chrono::milliseconds period = DATABASE_CLEAR_TIMER_PERIOD;
    DatabaseClearClock clock;                  // null: the system's local clock
    DatabaseClearStageObserver stageObserver;  // null: none; called on the running thread
};

// Starts the check thread with its timer; false when it could not be started.
bool InitDatabaseClearThread(const DatabaseClearOptions& options = {});
// Stops the thread once a run in progress has finished, and waits for it.
void FreeDatabaseClearThread();

// One run on the register file at path; true when it went through to the end,
// compaction included (a run the removal limit withheld included).
bool DatabaseClear(std::u16string_view path, const DatabaseClearOptions& options = {});

// The schedule test of a timer tick: reads DatabaseClearEnabled, Day, Time
// and Last and, when a run is due, runs one and stores its end time as the
// new DatabaseClearLast. True when it ran a check.
bool DatabaseClearScheduleTest(std::u16string_view path, const DatabaseClearOptions& options = {});

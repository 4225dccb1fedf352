#include "register/database_clear.h"
#include "register/agent_status_board.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/file_lookup.h"
#include "register/check_scan_batch.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "register/register_db.h"
#include "register/register_path.h"
#include "platform/utc_time.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <sqlite3.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Written by the check thread alone, read by any thread without waiting: a
// sequence count, odd while an update is under way, lets a reader retry until
// it has read all four values of one update. Every value is atomic, so a
// reader never sees half of a 64-bit counter.
class CheckState {
  public:
    DbCheckStateValues Read() const {
        for (;;) {
            const auto before = sequence_.load();
            if (before % 2 != 0) {
                std::this_thread::yield();
                continue;
            }
            DbCheckStateValues values;
            values.bStarted = started_.load();
            values.iRecordsCount = records_.load();
            values.iRemovedRecordsCount = removed_.load();
            values.iCurrentRecord = current_.load();
            if (sequence_.load() == before) {
                return values;
            }
        }
    }

    void Begin() {
        Update([&] {
            records_.store(0);
            removed_.store(0);
            current_.store(0);
            started_.store(1);
        });
    }
    void End() {
        Update([&] { started_.store(0); });
    }
    void SetRecordsCount(std::int64_t count) {
        Update([&] { records_.store(count); });
    }
    void RowScanned(bool missing) {
        Update([&] {
            if (missing) {
                removed_.store(removed_.load() + 1);
            }
            current_.store(current_.load() + 1);
        });
    }

  private:
    // Sequentially consistent throughout: the values' stores cannot be seen
    // outside the odd span of the count that frames them.
    template <typename Change>
    void Update(Change change) {
        const auto count = sequence_.load();
        sequence_.store(count + 1);
        change();
        sequence_.store(count + 2);
    }

    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::int32_t> started_{0};
    std::atomic<std::int64_t> records_{0};
    std::atomic<std::int64_t> removed_{0};
    std::atomic<std::int64_t> current_{0};
};

CheckState& TheState() {
    static CheckState state;
    return state;
}

struct DatabaseClearWorker {
    std::thread thread;
    platform::Event DatabaseClearStopEvent{platform::Event::Reset::Manual};
    platform::Event DbCheckStartEvent{platform::Event::Reset::Auto};
    platform::Event DbCheckStopEvent{platform::Event::Reset::Auto};
    platform::WaitableTimer DatabaseClearTimer;
    // Guards `running`: a request sets its event only while the thread lives.
    std::mutex spanLock;
    bool running = false;
    // Set with DbCheckStartEvent by a forced request, taken by the next run.
    std::atomic<bool> forcedOnce{false};
    DatabaseClearOptions options;  // set before the thread starts
};

struct LastRun {
    std::mutex lock;
    CheckRunSummary summary;
};

LastRun& TheLastRun() {
    static LastRun last;
    return last;
}

// What the removal limit made of a run.
struct RunOutcome {
    bool withheld = false;  // none marked: too many were missing
    bool forced = false;    // too many were missing, and an operator let the run through
};

void RecordLastRun(const DbCheckStateValues& values, const RunOutcome& outcome) {
    const std::int64_t now = platform::UtcNowMs();
    LastRun& last = TheLastRun();
    std::lock_guard guard(last.lock);
    last.summary = CheckRunSummary{now, values.iRecordsCount, values.iRemovedRecordsCount,
                                   outcome.withheld, outcome.forced};
}

DatabaseClearWorker& TheWorker() {
    static DatabaseClearWorker worker;
    return worker;
}

platform::LocalDateTime ClockNow(const DatabaseClearOptions& options) {
    return options.clock ? options.clock() : platform::LocalNow();
}

std::uint64_t ClockTicks(const DatabaseClearOptions& options) {
    return platform::LocalDateTimeToTicks(ClockNow(options));
}

void Stage(const DatabaseClearOptions& options, DatabaseClearStage stage) {
    if (options.stageObserver) {
        options.stageObserver(stage);
    }
}

std::size_t DecimalDigits(std::uint64_t value) {
    char digits[24];
    return static_cast<std::size_t>(std::to_chars(std::begin(digits), std::end(digits), value).ptr -
                                    digits);
}

void AppendNumber(std::string& text, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    text.append(digits, end);
}

// The marking statement: its time and the batch's keys are bound, the keys
// as one JSON array that SQLite's json_each reads, so no value is SQL text.
constexpr const char* MARK_REMOVED_SQL =
    "UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = ?1 WHERE RF_ID IN "
    "(SELECT value FROM json_each(?2));";
// A batch is held to the length limit as the statement with its values
// written out would measure: this head, the time, this, then each key and
// its comma.
constexpr std::string_view MARK_REMOVED_HEAD =
    "UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = ";
constexpr std::string_view MARK_REMOVED_KEYS = " WHERE RF_ID IN (";

// Marks one batch of missing results as removed, in one UPDATE. Keys that do
// not fit under the length limit stay unmarked; a later run finds their files
// missing again and marks them then.
void MarkRemoved(sqlite3* db, const std::vector<std::int64_t>& keys, int beginResult,
                 const DatabaseClearOptions& options) {
    Stage(options, DatabaseClearStage::Marking);
    const std::uint64_t markTime = ClockTicks(options);
    std::string list;
    try {
        list.reserve(DATABASE_CLEAR_MARK_BUFFER);
    } catch (const std::bad_alloc&) {
        LogMessage(0,
                   "DatabaseClear: no memory for the marking statement! Database clearing need "
                   "repeat.",
                   LOG_ERROR);
        return;
    }
    std::size_t length =
        MARK_REMOVED_HEAD.size() + DecimalDigits(markTime) + MARK_REMOVED_KEYS.size();
    list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto key = static_cast<std::uint64_t>(keys[i]);
        AppendNumber(list, key);
        length += DecimalDigits(key);
        if (length > DATABASE_CLEAR_MARK_LIMIT) {
            LogMessage(static_cast<std::uint32_t>(beginResult),
                       "DatabaseClear: CRITICAL SQL REQUEST LENGTH! Database clearing need repeat.",
                       LOG_INFO);
            break;
        }
        if (i + 1 < keys.size()) {
            list += ',';
            ++length;
        }
    }
    list += ']';
    const RegisterStatement mark = Prepare(db, MARK_REMOVED_SQL);
    if (!mark) {
        return;  // as a failed UPDATE: a later run marks them
    }
    sqlite3_bind_int64(mark.get(), 1, static_cast<sqlite3_int64>(markTime));
    sqlite3_bind_text(mark.get(), 2, list.data(), static_cast<int>(list.size()), SQLITE_STATIC);
    StepAndReset(mark.get());
}

// Files whose look-up failed for a reason other than their absence: they stay
// listed, each distinct error is logged once per run, and their number at the end.
class LookupFailures {
  public:
    void Add(std::uint32_t error, std::u16string_view path) {
        ++count_;
        if (std::find(errors_.begin(), errors_.end(), error) != errors_.end()) {
            return;
        }
        errors_.push_back(error);
        LogMessage(error, "DatabaseClear: file look-up failed! The result stays listed.",
                   LOG_ERROR);
        LogMessageW((u"DatabaseClear:   " + std::u16string(path)).c_str(), LOG_ERROR);
    }
    void LogTotal() const {
        if (count_ == 0) {
            return;
        }
        const std::string line = "DatabaseClear: " + std::to_string(count_) +
                                 " result(s) left listed: their files could not be looked up.";
        LogMessage(0, line.c_str(), LOG_ERROR);
    }

  private:
    std::vector<std::uint32_t> errors_;
    std::uint64_t count_ = 0;
};

// The folders of the missing files, with how many each holds.
class MissingFolders {
  public:
    void Add(std::u16string_view path) {
        // Either separator on either system: the register may hold names
        // written for the other one, and the folders only group a report.
        const auto cut = path.find_last_of(u"\\/");
        ++counts_[std::u16string(path.substr(0, cut == std::u16string_view::npos ? 0 : cut))];
    }
    // The folders holding most, at most `most` of them, largest first.
    std::vector<std::pair<std::u16string, std::int64_t>> Largest(std::size_t most) const {
        std::vector<std::pair<std::u16string, std::int64_t>> folders(counts_.begin(),
                                                                     counts_.end());
        const auto first = [](const auto& a, const auto& b) { return a.second > b.second; };
        std::stable_sort(folders.begin(), folders.end(), first);
        folders.resize(std::min(most, folders.size()));
        return folders;
    }

  private:
    std::map<std::u16string, std::int64_t> counts_;
};

// The removal limit applied to what a scan found.
struct RemovalVerdict {
    bool overLimit = false;
    std::uint32_t percent = DATABASE_CLEAR_MAX_REMOVED_PERCENT_DEFAULT;
};

RemovalVerdict JudgeRemovals(std::int64_t listed, std::int64_t missing) {
    RemovalVerdict verdict;
    ReadRegDword(CONFIG_DATABASE_CLEAR_MAX_REMOVED_PERCENT, &verdict.percent);
    // Never more missing than listed: 100% and above withholds nothing.
    const std::int64_t percent = std::min<std::int64_t>(verdict.percent, 100);
    verdict.overLimit = missing > DATABASE_CLEAR_WITHHOLD_FLOOR && missing * 100 > listed * percent;
    return verdict;
}

std::string Figures(std::int64_t listed, std::int64_t missing, std::uint32_t percent) {
    return std::to_string(missing) + " of " + std::to_string(listed) +
           " listed results are missing, more than DatabaseClearMaxRemovedPercent (" +
           std::to_string(percent) + "%) allows";
}

// Says that the run marked nothing, and where the missing files were: the
// log line, a line per folder (a path may be long), and the operator's event.
void ReportWithheld(std::int64_t listed, std::int64_t missing, std::uint32_t percent,
                    const MissingFolders& folders) {
    const std::string figures = Figures(listed, missing, percent);
    LogMessage(0,
               ("DatabaseClear: removal withheld: " + figures +
                "; none is marked removed. The folders with most missing files:")
                   .c_str(),
               LOG_ERROR);
    std::string listing;
    for (const auto& [folder, count] : folders.Largest(DATABASE_CLEAR_WITHHELD_FOLDERS)) {
        const std::u16string countText = platform::Utf8ToUtf16(std::to_string(count));
        LogMessageW((u"DatabaseClear:   " + countText + u" in " + folder).c_str(), LOG_ERROR);
        listing += (listing.empty() ? "" : ", ") + platform::Utf16ToUtf8(folder) + " (" +
                   std::to_string(count) + ")";
    }
    ReportOperatorEvent(OperatorEvent::RemovalWithheld,
                        "The register check removed nothing: " + figures +
                            ". Most missing files were in: " + listing +
                            ". Every run stops so until the files are back or an operator lets "
                            "one run through (quorvane-client check run --force).");
}

// The run's first phase: the register opened and held in an exclusive
// transaction, and the array of missing keys in place. False when the run
// cannot go on: the file cannot be opened, another connection holds it (the
// connection is closed), or there is no memory for the array (the
// transaction is committed).
bool OpenExclusive(std::u16string_view path, RegisterConnection& connection, int& beginResult,
                   std::vector<std::int64_t>& keys) {
    const int openResult = RegisterOpen(path, connection);
    if (openResult != SQLITE_OK) {
        LogMessage(static_cast<std::uint32_t>(openResult), "DatabaseClear: sqlite3_open16 failed!",
                   LOG_ERROR);
        return false;
    }
    beginResult = BeginTransaction(connection.get(), TransactionLock::Exclusive);
    if (beginResult == SQLITE_BUSY) {
        connection.reset();
        LogMessage(SQLITE_BUSY, "DatabaseClear: \"BEGIN EXCLUSIVE\" failed!", LOG_ERROR);
        return false;
    }
    try {
        keys.reserve(DATABASE_CLEAR_KEYS_MAX);
    } catch (const std::bad_alloc&) {
        CommitTransaction(connection.get());
        return false;
    }
    return true;
}

// Purges the removal marks old enough, then looks once for a stop request:
// the one point at which a run gives up, keeping the purge. False when it
// gave up (the transaction is committed then).
bool PurgeOldMarks(sqlite3* db, const DatabaseClearOptions& options) {
    if (const RegisterStatement purge =
            Prepare(db,
                    "DELETE FROM RecognizedFiles WHERE RF_Deleted = 1 AND "
                    "RF_DeletedDateTime <= ?;")) {
        sqlite3_bind_int64(
            purge.get(), 1,
            static_cast<sqlite3_int64>(ClockTicks(options) - DATABASE_CLEAR_PURGE_AGE));
        StepAndReset(purge.get());
    }
    if (platform::WaitFor(TheWorker().DbCheckStopEvent, std::chrono::milliseconds(0))) {
        CommitTransaction(db);
        return false;
    }
    return true;
}

// Whether the file a result names is missing, from its look-up; a look-up
// that failed for another reason counts as present and goes to `failures`.
// A result with no name is never missing.
bool ResultFileMissing(const ScannedResult& row, LookupFailures& failures) {
    if (!row.named) {
        return false;
    }
    if (row.lookup.result == platform::FileLookupResult::Failed) {
        failures.Add(row.lookup.error, row.fileName);
    }
    return row.lookup.result == platform::FileLookupResult::NotFound;
}

// Deletes the source row of a missing result with the run's one delete
// statement; `prepared` is that statement's prepare result, logged for each
// row when it failed.
// The rows it deleted (none when it failed).
std::int64_t DeleteSourceRow(sqlite3_stmt* deleteSource, int prepared, std::int64_t sfId) {
    int deleteResult = prepared;
    if (deleteSource != nullptr) {
        sqlite3_bind_int64(deleteSource, 1, sfId);
        deleteResult = StepAndReset(deleteSource);
    }
    if (deleteResult != SQLITE_OK) {
        LogMessage(static_cast<std::uint32_t>(deleteResult),
                   "DatabaseClear: sqlite3_exec (DELETE FROM SourceFiles WHERE SF_ID = "
                   "... failed!",
                   LOG_ERROR);
        return 0;
    }
    return deleteSource != nullptr ? sqlite3_changes(sqlite3_db_handle(deleteSource)) : 0;
}

// Looks up the file of every result listed as present; marks the missing
// ones removed, in batches of the array's size, and deletes their source
// rows; then commits. All of it after a savepoint, so that the removal limit
// can take it back and store the purge alone. False when the scan cannot be
// prepared or the savepoint cannot be had (the purge is committed then).
bool ScanAndMark(sqlite3* db, std::vector<std::int64_t>& keys, int beginResult, bool forced,
                 const DatabaseClearOptions& options, RunOutcome& outcome) {
    CheckState& state = TheState();
    std::int64_t recordsCount = 0;
    sqlite3_exec(db, "SELECT COUNT (*) FROM RecognizedFiles WHERE RF_Deleted = 0;", DBCountCallback,
                 &recordsCount, nullptr);
    state.SetRecordsCount(recordsCount);

    RegisterStatement scan =
        Prepare(db, "SELECT RF_ID, RF_FileName, SF_ID FROM RecognizedFiles WHERE RF_Deleted = 0;");
    if (!scan) {
        const int commitResult = CommitTransaction(db);
        LogMessage(static_cast<std::uint32_t>(commitResult),
                   "DatabaseClear: sqlite3_prepare_v2 failed!", LOG_ERROR);
        return false;
    }
    // One statement for every source-row delete, the key bound.
    int deletePrepared = SQLITE_OK;
    RegisterStatement deleteSource =
        Prepare(db, "DELETE FROM SourceFiles WHERE SF_ID = ?;", &deletePrepared);

    if (const int saved = SetSavepoint(db, SavepointName::Removals); saved != SQLITE_OK) {
        scan.reset();
        deleteSource.reset();
        CommitTransaction(db);
        LogMessage(static_cast<std::uint32_t>(saved),
                   "DatabaseClear: SAVEPOINT failed! Nothing is marked removed.", LOG_ERROR);
        return false;
    }

    LookupFailures failures;
    MissingFolders folders;
    std::int64_t deletedSources = 0;  // counted on the status board once committed
    // The files are looked up a batch ahead, folder by folder; the rows are
    // then taken in the scan's order.
    CheckScanBatch batch;
    while (batch.ReadNext(scan.get())) {
        for (const ScannedResult& row : batch.Rows()) {
            Stage(options, DatabaseClearStage::Scanning);
            const bool missing = ResultFileMissing(row, failures);
            if (missing) {
                folders.Add(row.fileName);
                if (row.rfId != 0) {
                    // A full array is marked now, inside the run's transaction:
                    // every missing file of the run is marked, none past the array.
                    if (keys.size() == DATABASE_CLEAR_KEYS_MAX) {
                        MarkRemoved(db, keys, beginResult, options);
                        keys.clear();
                    }
                    keys.push_back(row.rfId);
                }
                if (row.sfId != 0) {
                    deletedSources += DeleteSourceRow(deleteSource.get(), deletePrepared, row.sfId);
                }
            }
            state.RowScanned(missing);
        }
    }
    scan.reset();
    deleteSource.reset();
    failures.LogTotal();

    const std::int64_t missing = state.Read().iRemovedRecordsCount;
    const RemovalVerdict verdict = JudgeRemovals(recordsCount, missing);
    if (verdict.overLimit && !forced) {
        outcome.withheld = true;
        // Everything since the savepoint goes; what is left is the purge.
        if (const int undone = RollbackToSavepoint(db, SavepointName::Removals);
            undone != SQLITE_OK) {
            LogMessage(static_cast<std::uint32_t>(undone),
                       "DatabaseClear: ROLLBACK TO failed! The whole run is rolled back.",
                       LOG_ERROR);
            RollbackTransaction(db);
        } else {
            ReleaseSavepoint(db, SavepointName::Removals);
            CommitTransaction(db);
        }
        ReportWithheld(recordsCount, missing, verdict.percent, folders);
        return true;
    }
    if (verdict.overLimit) {
        outcome.forced = true;
        LogMessage(0,
                   ("DatabaseClear: an operator let this run through the removal limit: " +
                    Figures(recordsCount, missing, verdict.percent) + "; they are marked removed.")
                       .c_str(),
                   LOG_INFO);
    }
    if (!keys.empty()) {
        MarkRemoved(db, keys, beginResult, options);
    }
    ReleaseSavepoint(db, SavepointName::Removals);
    if (CommitTransaction(db) == SQLITE_OK) {
        PublishDocumentsRemoved(deletedSources);
    }
    return true;
}

// The last phase: a second exclusive transaction shows that no other
// connection holds the file, and the file is compacted.
bool Compact(RegisterConnection& connection) {
    if (BeginTransaction(connection.get(), TransactionLock::Exclusive) == SQLITE_BUSY) {
        connection.reset();
        LogMessage(SQLITE_BUSY, "DatabaseClear: \"BEGIN EXCLUSIVE\" (2) failed!", LOG_ERROR);
        return false;
    }
    CommitTransaction(connection.get());
    Exec(connection.get(), "VACUUM;");
    return true;
}

// The run itself, from the open to the compaction, in its four phases; the
// caller frames it with bStarted.
bool ClearRun(std::u16string_view path, bool forced, const DatabaseClearOptions& options,
              RunOutcome& outcome) {
    RegisterConnection connection;
    int beginResult = SQLITE_OK;
    std::vector<std::int64_t> keys;
    if (!OpenExclusive(path, connection, beginResult, keys)) {
        return false;
    }
    Stage(options, DatabaseClearStage::Begun);
    if (!PurgeOldMarks(connection.get(), options)) {
        return false;
    }
    if (!ScanAndMark(connection.get(), keys, beginResult, forced, options, outcome)) {
        return false;
    }
    if (const std::int64_t removed = TheState().Read().iRemovedRecordsCount;
        removed > 0 && !outcome.withheld) {
        const std::string text = "The register check marked " + std::to_string(removed) +
                                 " results removed: their files no longer exist.";
        LogMessage(0, ("DatabaseClear: " + text).c_str(), LOG_INFO);
        ReportOperatorEvent(OperatorEvent::CheckRemovedResults, text);
    }
    keys = std::vector<std::int64_t>();
    Stage(options, DatabaseClearStage::Compacting);
    return Compact(connection);
}

void DatabaseClearThread() {
    LogMessage(0, "DatabaseClearThread entry.", LOG_TRACE);
    DatabaseClearWorker& worker = TheWorker();
    const auto path = RegisterPathOfRun();
    if (!path) {
        LogMessage(0, "DatabaseClearThread: Can't get database path from registry.", LOG_ERROR);
        return;
    }
    for (;;) {
        const auto woken =
            platform::WaitAny({&worker.DatabaseClearStopEvent, &worker.DbCheckStartEvent,
                               &worker.DatabaseClearTimer});
        if (woken == 0u) {
            break;
        }
        if (woken == 1u) {
            // A requested run leaves DatabaseClearLast alone.
            DatabaseClear(*path, worker.options);
        } else if (woken == 2u) {
            DatabaseClearScheduleTest(*path, worker.options);
        }
    }
    LogMessage(0, "DatabaseClearThread break.", LOG_TRACE);
    LogMessage(0, "DatabaseClearThread stopped.", LOG_TRACE);
}

bool SetWhileRunning(platform::Event& event) {
    DatabaseClearWorker& worker = TheWorker();
    std::lock_guard guard(worker.spanLock);
    if (!worker.running) {
        return false;
    }
    event.Set();
    return true;
}

}  // namespace

DbCheckStateValues DbCheckState() {
    return TheState().Read();
}

CheckRunSummary LastCheckRun() {
    LastRun& last = TheLastRun();
    std::lock_guard guard(last.lock);
    return last.summary;
}

bool SetDbCheckStartEvent() {
    return SetWhileRunning(TheWorker().DbCheckStartEvent);
}

bool SetDbCheckStopEvent() {
    return SetWhileRunning(TheWorker().DbCheckStopEvent);
}

bool SetDbCheckStartForced() {
    DatabaseClearWorker& worker = TheWorker();
    std::lock_guard guard(worker.spanLock);
    if (!worker.running) {
        return false;
    }
    worker.forcedOnce = true;
    worker.DbCheckStartEvent.Set();
    return true;
}

bool DatabaseClear(std::u16string_view path, const DatabaseClearOptions& options) {
    LogMessage(0, "DatabaseClear entry", LOG_TRACE);
    DatabaseClearWorker& worker = TheWorker();
    // Requests made before this point are dropped.
    worker.DbCheckStopEvent.Clear();
    worker.DbCheckStartEvent.Clear();
    // Taken after the requests are dropped: a forced request that comes
    // between the two leaves its start event for one more run, never a
    // permission without a run.
    const bool forced = worker.forcedOnce.exchange(false);
    TheState().Begin();
    RunOutcome outcome;
    const bool result = ClearRun(path, forced, options, outcome);
    TheState().End();
    RecordLastRun(TheState().Read(), outcome);
    Stage(options, DatabaseClearStage::Ended);
    return result;
}

bool DatabaseClearScheduleTest(std::u16string_view path, const DatabaseClearOptions& options) {
    std::uint32_t enabled = 0;
    if (!ReadRegDword(CONFIG_DATABASE_CLEAR_ENABLED, &enabled) || enabled == 0) {
        return false;
    }
    std::uint32_t days = 0;
    ReadRegDword(CONFIG_DATABASE_CLEAR_DAY, &days);
    if (days == 0) {
        WriteRegClearDay();
        return false;
    }
    std::uint32_t time = 0;
    ReadRegDword(CONFIG_DATABASE_CLEAR_TIME, &time);
    const std::uint32_t hour = (time >> 8) & 0xFF;
    const std::uint32_t minute = time & 0xFF;
    // A scheduled run needs a previous one; only this test writes the value.
    std::uint64_t last = 0;
    ReadRegClearLast(&last);
    if (last == 0) {
        return false;
    }
    platform::LocalDateTime lastDay = platform::TicksToLocalDateTime(last);
    lastDay.hour = lastDay.minute = lastDay.second = lastDay.milliseconds = 0;
    const std::uint64_t lastDayTicks = platform::LocalDateTimeToTicks(lastDay);

    const platform::LocalDateTime now = ClockNow(options);
    const std::uint64_t nowTicks = platform::LocalDateTimeToTicks(now);
    // An interval too long for 64-bit ticks is never reached (rather than
    // wrapping round to a short one).
    if (days > std::numeric_limits<std::uint64_t>::max() / platform::kTicksPerDay) {
        return false;
    }
    if (nowTicks <= lastDayTicks || nowTicks - lastDayTicks <= days * platform::kTicksPerDay) {
        return false;
    }
    if (!(now.hour > hour || (now.hour == hour && now.minute >= minute))) {
        return false;
    }
    DatabaseClear(path, options);
    WriteRegClearLast(ClockTicks(options));
    return true;
}

bool InitDatabaseClearThread(const DatabaseClearOptions& options) {
    LogMessage(0, "InitDatabaseClearThread entry", LOG_TRACE);
    DatabaseClearWorker& worker = TheWorker();
    std::lock_guard guard(worker.spanLock);
    if (worker.running) {
        return true;
    }
    // The objects start as if just created: nothing set (arming the timer
    // drops a signal it still held).
    worker.DatabaseClearStopEvent.Clear();
    worker.DbCheckStartEvent.Clear();
    worker.DbCheckStopEvent.Clear();
    worker.forcedOnce = false;
    worker.options = options;
    worker.DatabaseClearTimer.Set(options.firstTest, options.period);
    try {
        worker.thread = std::thread(DatabaseClearThread);
    } catch (const std::system_error&) {
        worker.DatabaseClearTimer.Cancel();
        return false;
    }
    worker.running = true;
    return true;
}

void FreeDatabaseClearThread() {
    LogMessage(0, "FreeDatabaseClearThread entry", LOG_TRACE);
    DatabaseClearWorker& worker = TheWorker();
    {
        std::lock_guard guard(worker.spanLock);
        if (!worker.running) {
            return;
        }
        // From here on requests set nothing.
        worker.running = false;
    }
    worker.DatabaseClearTimer.Cancel();
    worker.DatabaseClearStopEvent.Set();
    worker.thread.join();
    worker.DbCheckStartEvent.Clear();
    worker.DbCheckStopEvent.Clear();
    worker.forcedOnce = false;
}

/*
 * Tests the register check: it marks results whose files are gone, purges old removal marks,
 * compacts the register, and runs on a thread that takes start, stop and forced requests and
 * follows a schedule. The RegisterCheck fixture builds a register with the writer's schema and
 * keeps a seed connection that inserts SourceFiles and RecognizedFiles rows directly. It also
 * fixes the check's clock through DatabaseClearOptions. Stages hooks the options' stage observer
 * to count stages and to run actions at a chosen stage, such as taking a lock or sending a
 * request. Tests then read rows back through separate RegisterReader connections and check the
 * log, operator events and progress figures. RemovalLimit adds helpers for testing the share of
 * missing results above which a run marks nothing.
 */
#include "register/database_clear.h"

#include "common/config/config.h"
#include "platform/file_lookup.h"
#include "platform/local_time.h"
#include "register/check_scan_batch.h"
#include "register/register_writer.h"
#include "register/pending_records.h"
#include "register/register_db.h"
#include "tests/register/register_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using registertest::RegisterReader;
using registertest::ResultRow;
using registertest::WaitUntil;
using testsupport::LogCapture;
using testsupport::TempDir;
namespace fs = std::filesystem;

// A fixed clock, so every mark a run writes carries kNowTicks and tests can compare
// RF_DeletedDateTime to it exactly.
constexpr platform::LocalDateTime kNow{.year = 2026, .month = 12, .day = 16, .hour = 10};
const std::uint64_t kNowTicks = platform::LocalDateTimeToTicks(kNow);

// Parent folders are created first so any nested path can be made; the one byte written gives a
// regular, non-empty file.
void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

// Paths whose look-up fails for a reason other than the file's absence: two
// that fail alike and one that fails otherwise.
struct UnreachablePaths {
    // first and sameError must give equal error codes and otherError a different one; the
    // FileLookup test checks both.
    std::u16string first;
    std::u16string sameError;
    std::u16string otherError;
};

// Paths come back as u16string because the register stores names in that form and the look-up
// takes them so.
UnreachablePaths MakeUnreachable(const fs::path& dir, const fs::path& presentFile) {
#ifdef _WIN32
    // Drives that are not mounted.
    (void)dir;
    // The third path goes through a regular file as if it were a folder, which fails differently
    // from an unmounted drive.
    return {u"Q:\\results\\a.tif", u"R:\\b.tif", (presentFile / "c.tif").u16string()};
#else
    // A link loop; and a file where a folder should be.
    fs::create_directory_symlink(dir / "loop", dir / "loop");
    return {(dir / "loop" / "a.tif").u16string(), (dir / "loop" / "b.tif").u16string(),
            (presentFile / "c.tif").u16string()};
#endif
}

// Records what a run passes through, from whichever thread runs it: the
// observer of the options it is made with, until it goes.
class Stages {
  public:
    // The observer captures this, so a Stages must outlive every run made with these options,
    // including runs on the check thread.
    explicit Stages(DatabaseClearOptions& options,
                    std::function<void(DatabaseClearStage, int)> action = nullptr)
        : options_(options), action_(std::move(action)) {
        // Each call bumps the stage's count under the lock and passes the new count to the action,
        // so seen == 1 picks the first time a stage is reached.
        options_.stageObserver = [this](DatabaseClearStage stage) {
            int seen = 0;
            {
                std::lock_guard guard(lock_);
                seen = ++counts_[stage];
            }
            // The action runs outside the lock, so an action that calls Count does not deadlock on
            // the non-recursive mutex.
            if (action_) {
                action_(stage, seen);
            }
        };
    }
    // Clearing the observer stops a later run from calling into a destroyed object.
    ~Stages() { options_.stageObserver = nullptr; }
    // find rather than operator[] keeps this const and reports 0 for a stage never reached,
    // without adding an entry.
    int Count(DatabaseClearStage stage) const {
        std::lock_guard guard(lock_);
        const auto it = counts_.find(stage);
        return it == counts_.end() ? 0 : it->second;
    }

  private:
    DatabaseClearOptions& options_;
    std::function<void(DatabaseClearStage, int)> action_;
    // mutable so the const Count can lock it.
    mutable std::mutex lock_;
    std::map<DatabaseClearStage, int> counts_;
};

class RegisterCheck : public ::testing::Test {
  protected:
    // The order matters: the config path is stored, DBOpen creates the schema, and only then does
    // the seed connection open and insert rows.
    void SetUp() override {
        path_ = (dir_.path() / "register.fdb").u16string();
        // Stores the register's path under CONFIG_DATABASE_FILE_PATH, where the check thread reads
        // it.
        ASSERT_TRUE(WriteRegString(path_, CONFIG_DATABASE_FILE_PATH));
        ASSERT_TRUE(DBOpen(path_));  // the register's schema, as the writer makes it
        DBClose();
        // seed_ is the connection every AddSource, AddResult and Exec goes through.
        ASSERT_EQ(RegisterOpen(path_, seed_), SQLITE_OK);
        // Every run made with options_ sees kNow unless a test replaces the clock.
        options_.clock = [] { return kNow; };
    }
    // Both threads are freed before DBClose, so neither is still running when the writer's
    // database is closed.
    void TearDown() override {
        FreeDatabaseClearThread();
        FreeFilesQueueThread();
        DBClose();
    }
    // The test's options with the thread's timer set.
    DatabaseClearOptions Timed(std::chrono::milliseconds firstTest,
                               std::chrono::milliseconds period) const {
        // The options are copied now, so the thread gets whatever observer options_ holds at this
        // moment; a Stages created after this call is not seen by the thread.
        DatabaseClearOptions options = options_;
        options.firstTest = firstTest;
        options.period = period;
        return options;
    }

    // A failing ASSERT here returns only from this helper, and the message carries the SQL that
    // failed.
    void Exec(const char* sql) {
        ASSERT_EQ(sqlite3_exec(seed_.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    // A SourceFiles row with a fixed name; only the id varies between tests.
    void AddSource(std::int64_t id) {
        Run("INSERT INTO SourceFiles VALUES(?, 'source', 0, '')",
            [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); });
    }
    // name: nullopt stores NULL.
    void AddResult(std::int64_t id, std::int64_t sfId, const std::optional<std::u16string>& name,
                   std::int64_t deleted = 0, std::int64_t deletedTime = 0) {
        // The values are positional: id, source id, file name, a constant 0, the deleted flag and
        // the deletion ticks, in the table's column order.
        Run("INSERT INTO RecognizedFiles VALUES(?, ?, ?, 0, ?, ?)", [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, id);
            sqlite3_bind_int64(s, 2, sfId);
            // A parameter left unbound is NULL in SQLite, which is how nullopt stores a result
            // without a name.
            if (name) {
                // The length is given in bytes; SQLITE_TRANSIENT makes SQLite copy the text.
                sqlite3_bind_text16(s, 3, name->data(),
                                    static_cast<int>(name->size() * sizeof(char16_t)),
                                    SQLITE_TRANSIENT);
            }
            sqlite3_bind_int64(s, 4, deleted);
            sqlite3_bind_int64(s, 5, deletedTime);
        });
    }
    // Names a file in the test folder without creating it, so the look-up reports it as not found.
    std::u16string File(const char* name) const { return (dir_.path() / name).u16string(); }
    std::u16string PresentFile(const char* name) const {
        Touch(dir_.path() / name);
        return File(name);
    }
    // Reads through a fresh connection, so it sees only what has been committed; the map orders
    // rows by id.
    std::map<std::int64_t, ResultRow> Results() {
        std::map<std::int64_t, ResultRow> rows;
        for (const auto& row : RegisterReader(path_).Results()) {
            rows[row.id] = row;
        }
        return rows;
    }
    std::vector<std::int64_t> SourceIds() {
        std::vector<std::int64_t> ids;
        for (const auto& row : RegisterReader(path_).Sources()) {
            ids.push_back(row.id);
        }
        return ids;
    }

    // dir_ is declared first so it is built before store_ and destroyed after it, since the store
    // lives inside the folder.
    TempDir dir_;
    // Config values written during the test go to this store in the test folder.
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
    std::u16string path_;
    RegisterConnection seed_;
    DatabaseClearOptions options_;  // the test's clock, and its stage observer while one lives

  private:
    // The statement is prepared, bound through the callback, and must finish in a single step with
    // SQLITE_DONE.
    void Run(const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(seed_.get(), sql, -1, &s, nullptr), SQLITE_OK);
        bind(s);
        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
};

// Counts log lines by prefix, for messages whose tail, such as a path or an error code, differs
// between lines.
std::size_t CountStartingWith(const LogCapture& log, std::string_view prefix) {
    const auto texts = log.Texts();
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
}

// The look-up has three outcomes; a failure must not be taken for absence, or a check would mark
// results whose files it simply could not reach.
TEST(FileLookup, TellsFoundNotFoundAndFailedApart) {
    TempDir dir;
    Touch(dir.path() / "present.tif");
    // Register names run to 2,047 units, far past the 260 of a plain Windows path.
    const fs::path deep =
        dir.path() / std::string(120, 'a') / std::string(120, 'b') / std::string(120, 'c');
    Touch(deep / "present.tif");
    const auto unreachable = MakeUnreachable(dir.path(), dir.path() / "present.tif");
    using R = platform::FileLookupResult;
    const struct {
        std::u16string path;
        R expected;
    } cases[] = {
        {(dir.path() / "present.tif").u16string(), R::Found},
        {dir.path().u16string(), R::Found},  // a folder counts as there
        {(dir.path() / "gone.tif").u16string(), R::NotFound},
        {(dir.path() / "gone" / "gone.tif").u16string(), R::NotFound},
        {(deep / "present.tif").u16string(), R::Found},
        {(deep / "gone.tif").u16string(), R::NotFound},
        {unreachable.first, R::Failed},
        {unreachable.otherError, R::Failed},
    };
    for (const auto& c : cases) {
        // The deep path runs three 120-character components under the test folder, so it only
        // works if long paths are supported.
        const auto lookup = platform::LookUpFile(c.path);
        EXPECT_EQ(lookup.result, c.expected) << fs::path(c.path).string();
        // error is zero exactly when the file is found, so NotFound carries a code as well.
        EXPECT_EQ(lookup.error == 0, c.expected == R::Found) << fs::path(c.path).string();
    }
    // The check groups look-up failures by error code; these two comparisons make sure the paths
    // really fall into two groups.
    EXPECT_EQ(platform::LookUpFile(unreachable.first).error,
              platform::LookUpFile(unreachable.sameError).error);
    EXPECT_NE(platform::LookUpFile(unreachable.first).error,
              platform::LookUpFile(unreachable.otherError).error);
}

// Eleven rows, one for each case the scan tells apart. Rows 2, 4 and 10 are missing. Rows 5, 6 and
// 7 fail look-up and stay listed. Row 8 has no name, row 9 is already marked, and row 11 names a
// folder.
TEST_F(RegisterCheck, OnlyMissingFilesAreMarkedAndLoseTheirSources) {
    const auto present = PresentFile("present.tif");
    const auto unreachable = MakeUnreachable(dir_.path(), dir_.path() / "present.tif");
    for (std::int64_t id = 1; id <= 9; ++id) {
        AddSource(id);
    }
    // Nine sources and eleven results: rows 2 and 3 share source 2, and row 10 has none.
    AddResult(1, 1, present);
    AddResult(2, 2, File("gone.tif"));              // missing
    AddResult(3, 2, PresentFile("sibling.tif"));    // present, its source goes with row 2
    AddResult(4, 3, File("gone-folder/gone.tif"));  // missing with its folder
    AddResult(5, 4, unreachable.first);
    AddResult(6, 5, unreachable.sameError);
    AddResult(7, 6, unreachable.otherError);
    AddResult(8, 7, std::nullopt);  // no name: scanned, never looked up
    // Marked only 1000 ticks ago, well short of the purge age, so row 9 stays with its old time
    // and is not listed for the scan.
    AddResult(9, 8, File("old.tif"), 1, static_cast<std::int64_t>(kNowTicks - 1000));
    AddResult(10, 0, File("orphan.tif"));  // missing, with no source key
    AddResult(11, 9, dir_.path().u16string());

    Stages stages(options_);
    LogCapture log;
    testsupport::EventCapture events;
    // With the Stages observer set, the stage counts below show which steps the run reached.
    EXPECT_TRUE(DatabaseClear(path_, options_));
    // The operator hears how many results the check removed, once.
    EXPECT_EQ(events.Count(OperatorEvent::CheckRemovedResults), 1u);
    EXPECT_EQ(events.TextOf(OperatorEvent::CheckRemovedResults),
              "The register check marked 3 results removed: their files no longer exist.");

    const auto rows = Results();
    ASSERT_EQ(rows.size(), 11u);
    // Each newly marked row carries the run's clock time, not a time of its own.
    for (const std::int64_t id : {2, 4, 10}) {
        EXPECT_EQ(rows.at(id).deleted, 1) << id;
        EXPECT_EQ(rows.at(id).deletedDateTime, static_cast<std::int64_t>(kNowTicks)) << id;
    }
    for (const std::int64_t id : {1, 3, 5, 6, 7, 8, 11}) {
        EXPECT_EQ(rows.at(id).deleted, 0) << id;
        EXPECT_EQ(rows.at(id).deletedDateTime, 0) << id;
    }
    EXPECT_EQ(rows.at(9).deletedDateTime, static_cast<std::int64_t>(kNowTicks - 1000));
    // Sources 2 and 3 go with rows 2 and 4. Source 2 goes even though the present row 3 still
    // names it.
    EXPECT_EQ(SourceIds(), (std::vector<std::int64_t>{1, 4, 5, 6, 7, 8, 9}));

    const DbCheckStateValues state = DbCheckState();
    EXPECT_EQ(state.bStarted, 0);
    // Ten listed rows: all eleven except row 9, which was already marked.
    EXPECT_EQ(state.iRecordsCount, 10);
    EXPECT_EQ(state.iRemovedRecordsCount, 3);
    EXPECT_EQ(state.iCurrentRecord, 10);
    EXPECT_EQ(stages.Count(DatabaseClearStage::Marking), 1);

    // Each distinct look-up failure once, and how many results it kept listed.
    EXPECT_EQ(CountStartingWith(log, "DatabaseClear: file look-up failed!"), 2u);
    EXPECT_TRUE(log.Has("DatabaseClear:   " + fs::path(unreachable.first).string()));
    EXPECT_TRUE(log.Has("DatabaseClear:   " + fs::path(unreachable.otherError).string()));
    // Rows 5, 6 and 7 are the three that could not be looked up.
    EXPECT_TRUE(
        log.Has("DatabaseClear: 3 result(s) left listed: their files could not be looked up."));
    EXPECT_EQ(log.Count("DatabaseClear entry"), 1u);
}

// Purging takes marked rows whose mark is at least DATABASE_CLEAR_PURGE_AGE old, including time 0;
// unmarked rows are never purged, however old their time.
TEST_F(RegisterCheck, MarksAtLeastFourteenDaysOldArePurgedAndNothingMissingMeansNoUpdate) {
    const auto present = PresentFile("present.tif");
    const auto age = static_cast<std::int64_t>(DATABASE_CLEAR_PURGE_AGE);
    const auto now = static_cast<std::int64_t>(kNowTicks);
    AddSource(1);
    AddResult(1, 1, present);                      // listed and there
    // now - age is exactly the purge age, which shows the comparison includes equality.
    AddResult(2, 1, File("a"), 1, now - age);      // exactly 14 days: purged
    AddResult(3, 1, File("b"), 1, now - age - 1);  // older: purged
    AddResult(4, 1, File("c"), 1, now - age + 1);  // a tick younger: kept
    AddResult(5, 1, File("d"), 1, 0);              // purged
    AddResult(6, 1, File("e"), 0, now - 2 * age);  // not marked: never purged

    // The file for row 6 is created after its row was inserted, so the scan finds it and nothing
    // is missing.
    PresentFile("e");
    Stages stages(options_);
    testsupport::EventCapture events;
    EXPECT_TRUE(DatabaseClear(path_, options_));
    EXPECT_EQ(events.Count(OperatorEvent::CheckRemovedResults), 0u);
    const auto rows = Results();
    std::vector<std::int64_t> ids;
    for (const auto& [id, row] : rows) {
        ids.push_back(id);
    }
    // Rows 2, 3 and 5 were purged; rows 1, 4 and 6 remain.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 4, 6}));
    EXPECT_EQ(rows.at(6).deleted, 0);
    // No missing file, so the Marking stage is skipped, but the register is still compacted.
    EXPECT_EQ(stages.Count(DatabaseClearStage::Marking), 0);
    EXPECT_EQ(stages.Count(DatabaseClearStage::Compacting), 1);
    const DbCheckStateValues state = DbCheckState();
    // Only rows 1 and 6 are listed, since marked rows are not scanned.
    EXPECT_EQ(state.iRecordsCount, 2);
    EXPECT_EQ(state.iRemovedRecordsCount, 0);
    EXPECT_EQ(state.iCurrentRecord, 2);
    EXPECT_EQ(SourceIds(), (std::vector<std::int64_t>{1}));
}

// 70,004 rows, of which 70,001 are missing; marking happens in batches that the Marking stage
// counts.
TEST_F(RegisterCheck, MoreMissingFilesThanTheKeyArrayHoldsAreAllMarkedInBatches) {
    constexpr std::int64_t kRows = 70'004;
    const auto present = PresentFile("present.tif");
    // Wrapping the inserts in one transaction keeps them from being committed row by row.
    Exec("BEGIN;");
    for (std::int64_t id = 1; id <= kRows; ++id) {
        AddSource(id);
        // Every 20,000th file is there; the rest, 70,001, are missing.
        AddResult(id, id, id % 20'000 == 0 ? present : File("gone.tif"));
    }
    Exec("COMMIT;");

    // Past the removal limit, the batches already marked during the scan are
    // taken back with the source rows deleted beside them.
    {
        // Under the default limit this run withholds: two batches were marked during the scan,
        // then undone when the totals proved too high.
        Stages stages(options_);
        EXPECT_TRUE(DatabaseClear(path_, options_));
        // The Marking stage was reached twice during the scan; the last batch is never marked when
        // the run withholds.
        EXPECT_EQ(stages.Count(DatabaseClearStage::Marking), 2);
        EXPECT_TRUE(LastCheckRun().withheld);
        EXPECT_EQ(RegisterReader(path_).Count("SourceFiles"), kRows);
        std::int64_t marked = -1;
        sqlite3_exec(RegisterReader(path_).get(),
                     "SELECT COUNT(*) FROM RecognizedFiles WHERE RF_Deleted = 1", DBCountCallback,
                     &marked, nullptr);
        EXPECT_EQ(marked, 0);
    }
    // With 100% set there is no limit, so the next run marks every missing result.
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_MAX_REMOVED_PERCENT, 100));

    // A client polling the progress meanwhile sees whole, consistent figures.
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    // Polls the progress from another thread throughout the run; removed must never pass current,
    // current must never pass the total, and current must never go back while a run is started.
    std::thread poller([&] {
        std::int64_t lastCurrent = 0;
        while (!done) {
            const DbCheckStateValues seen = DbCheckState();
            if (seen.iRemovedRecordsCount > seen.iCurrentRecord ||
                seen.iCurrentRecord > seen.iRecordsCount ||
                (seen.bStarted == 1 && seen.iCurrentRecord < lastCurrent)) {
                ++inconsistent;
            }
            // lastCurrent is reset whenever no run is started, because a new run counts again from
            // zero.
            lastCurrent = seen.bStarted == 1 ? seen.iCurrentRecord : 0;
        }
    });
    Stages stages(options_);
    EXPECT_TRUE(DatabaseClear(path_, options_));
    done = true;
    poller.join();
    EXPECT_EQ(inconsistent, 0);
    // Three batches: the two marked during the scan, then the remainder marked once the scan ends.
    EXPECT_EQ(stages.Count(DatabaseClearStage::Marking), 3);
    const DbCheckStateValues state = DbCheckState();
    EXPECT_EQ(state.iRecordsCount, kRows);
    // Every row but the three present ones, ids 20,000, 40,000 and 60,000.
    EXPECT_EQ(state.iRemovedRecordsCount, kRows - 3);
    EXPECT_EQ(state.iCurrentRecord, kRows);
    RegisterReader reader(path_);
    std::int64_t marked = 0;
    std::int64_t wrong = 0;
    reader.Each("SELECT RF_ID, RF_Deleted, RF_DeletedDateTime FROM RecognizedFiles",
                [&](sqlite3_stmt* s) {
                    // A row's file is there exactly when its id is a multiple of 20,000.
                    const bool there = sqlite3_column_int64(s, 0) % 20'000 == 0;
                    const bool isMarked =
                        sqlite3_column_int64(s, 1) == 1 &&
                        sqlite3_column_int64(s, 2) == static_cast<std::int64_t>(kNowTicks);
                    marked += isMarked ? 1 : 0;
                    // Counts any present file that was marked and any missing file that was not.
                    wrong += there == isMarked ? 1 : 0;
                });
    EXPECT_EQ(marked, kRows - 3);
    EXPECT_EQ(wrong, 0);
    // Each missing row's source was deleted along with its mark.
    EXPECT_EQ(SourceIds(), (std::vector<std::int64_t>{20'000, 40'000, 60'000}));
}

// The run builds an IN list of keys in a single statement; once its length passes
// DATABASE_CLEAR_MARK_LIMIT it stops and logs, and the next run marks the rest.
TEST_F(RegisterCheck, KeysPastTheStatementLengthLimitAreMarkedByTheNextRun) {
    // Nineteen-digit keys: a full array no longer fits one statement.
    constexpr std::int64_t kBase = 4'000'000'000'000'000'000;
    // All the keys fit a single key array, so only the statement length can stop the marking.
    constexpr std::int64_t kRows = static_cast<std::int64_t>(DATABASE_CLEAR_KEYS_MAX);
    // Without 100%, every result missing would put the run past the removal limit, and it would
    // mark nothing.
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_MAX_REMOVED_PERCENT, 100));
    Exec("BEGIN;");
    for (std::int64_t i = 0; i < kRows; ++i) {
        AddResult(kBase + i, 1, File("gone.tif"));
    }
    Exec("COMMIT;");
    const auto countMarked = [&] {
        std::int64_t n = -1;
        sqlite3_exec(RegisterReader(path_).get(),
                     "SELECT COUNT(*) FROM RecognizedFiles WHERE RF_Deleted = 1", DBCountCallback,
                     &n, nullptr);
        return n;
    };
    // The statement's head, then 19 digits and a comma per key: the key that
    // takes it past the limit is the last one added.
    const std::size_t head =
        std::string("UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = ").size() +
        std::to_string(kNowTicks).size() + std::string(" WHERE RF_ID IN (").size();
    // Each key adds 19 digits and a separator, 20 characters; the division counts the whole keys
    // that fit after the head, and +1 adds the key that takes the statement past the limit.
    const std::int64_t fitting =
        static_cast<std::int64_t>((DATABASE_CLEAR_MARK_LIMIT - head + 1) / 20 + 1);
    ASSERT_LT(fitting, kRows);
    {
        LogCapture log;
        EXPECT_TRUE(DatabaseClear(path_, options_));
        EXPECT_EQ(log.Count("DatabaseClear: CRITICAL SQL REQUEST LENGTH! Database clearing need "
                            "repeat."),
                  1u);
        // Only the keys that made it into the statement were marked.
        EXPECT_EQ(countMarked(), fitting);
    }
    LogCapture log;
    // The second run lists only unmarked rows, so its statement is short enough and it logs no
    // critical message.
    EXPECT_TRUE(DatabaseClear(path_, options_));
    EXPECT_EQ(CountStartingWith(log, "DatabaseClear: CRITICAL"), 0u);
    // Rows marked by the first run are no longer listed, so only the rest count as removed.
    EXPECT_EQ(DbCheckState().iRemovedRecordsCount, kRows - fitting);
    EXPECT_EQ(countMarked(), kRows);
}

// Three failure points: the open fails; the first exclusive lock fails; the second exclusive lock,
// before compaction, fails. Each returns false and leaves the progress stopped.
TEST_F(RegisterCheck, FailuresEndTheRunAsTheirStepSays) {
    AddSource(1);
    AddResult(1, 1, File("gone.tif"));
    AddResult(2, 1, File("old.tif"), 1, 1);
    {
        LogCapture log;
        Stages stages(options_);
        // The folder does not exist, so SQLite cannot create the file; code 14 is SQLITE_CANTOPEN.
        EXPECT_FALSE(DatabaseClear((dir_.path() / "no-folder" / "r.fdb").u16string(), options_));
        // Even a failed open reports the Ended stage, so observers waiting for the end are not
        // left hanging.
        EXPECT_TRUE(log.Has("DatabaseClear: sqlite3_open16 failed! (Code: 14)"));
        EXPECT_EQ(stages.Count(DatabaseClearStage::Ended), 1);
        EXPECT_EQ(DbCheckState().bStarted, 0);
    }
    {
        // Another connection holds the write lock past the busy time-out.
        RegisterReader other(path_);
        // BEGIN IMMEDIATE takes the reserved lock, so the run's BEGIN EXCLUSIVE gets SQLITE_BUSY
        // (5) once its busy time-out runs out.
        ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        LogCapture log;
        Stages stages(options_);
        EXPECT_FALSE(DatabaseClear(path_, options_));
        // The run never reached Begun, and with no transaction nothing was changed.
        EXPECT_TRUE(log.Has("DatabaseClear: \"BEGIN EXCLUSIVE\" failed! (Code: 5)"));
        EXPECT_EQ(stages.Count(DatabaseClearStage::Begun), 0);
        EXPECT_EQ(DbCheckState().bStarted, 0);
        // Ends the other connection's transaction so the next case starts with no lock held.
        sqlite3_exec(other.get(), "COMMIT;", nullptr, nullptr, nullptr);
        EXPECT_EQ(Results().size(), 2u);  // nothing changed
        EXPECT_EQ(Results().at(1).deleted, 0);
    }
    {
        // The lock is taken between the cleaning's commit and the compaction.
        RegisterReader other(path_);
        LogCapture log;
        // The lock is taken from inside the Compacting observer, after the cleaning committed and
        // before the compaction locks again.
        Stages stages(options_, [&](DatabaseClearStage stage, int) {
            if (stage == DatabaseClearStage::Compacting) {
                EXPECT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
                          SQLITE_OK);
            }
        });
        EXPECT_FALSE(DatabaseClear(path_, options_));
        // The "(2)" in the log tells this second lock attempt apart from the first.
        EXPECT_TRUE(log.Has("DatabaseClear: \"BEGIN EXCLUSIVE\" (2) failed! (Code: 5)"));
        sqlite3_exec(other.get(), "COMMIT;", nullptr, nullptr, nullptr);
        // Row 2's old mark was purged, row 1 marked and source 1 deleted, all committed, even
        // though the run as a whole returned false.
        const auto rows = Results();  // the cleaning is stored
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.at(1).deleted, 1);
        EXPECT_TRUE(SourceIds().empty());
    }
}

// More rows than one batch of look-ups, in folders listed once per batch:
// every row is counted once, and exactly the missing files are marked.
TEST_F(RegisterCheck, AScanOfManyRowsInManyFoldersMarksExactlyTheMissingFiles) {
    // More rows than one scan batch holds, spread over four folders that each hold fifty present
    // files.
    constexpr std::int64_t kRows = CHECK_SCAN_BATCH_ROWS + 3'000;
    for (int folder = 0; folder < 4; ++folder) {
        for (int page = 0; page < 50; ++page) {
            Touch(dir_.path() / ("folder-" + std::to_string(folder)) /
                  ("page-" + std::to_string(page) + ".tif"));
        }
    }
    // Every 200th row names a missing file: under the floor of the removal limit.
    const auto nameOf = [&](std::int64_t id) {
        // Ids that are multiples of 200 are also multiples of 4, so every missing file falls in
        // folder-0.
        const std::string folder = "folder-" + std::to_string(id % 4);
        const std::string page =
            id % 200 == 0 ? "gone-" + std::to_string(id) : "page-" + std::to_string(id % 50);
        return (dir_.path() / folder / (page + ".tif")).u16string();
    };
    Exec("BEGIN;");
    for (std::int64_t id = 1; id <= kRows; ++id) {
        AddSource(id);
        AddResult(id, id, nameOf(id));
    }
    Exec("COMMIT;");

    EXPECT_TRUE(DatabaseClear(path_));
    const DbCheckStateValues state = DbCheckState();
    EXPECT_EQ(state.iRecordsCount, kRows);
    EXPECT_EQ(state.iCurrentRecord, kRows);
    // Integer division: the count of multiples of 200 up to kRows.
    EXPECT_EQ(state.iRemovedRecordsCount, kRows / 200);
    std::int64_t marked = 0;
    for (const auto& row : RegisterReader(path_).Results()) {
        // Only multiples of 200 are marked, which shows batching neither skips nor repeats a row.
        EXPECT_EQ(row.deleted, row.id % 200 == 0 ? 1 : 0) << row.id;
        marked += row.deleted;
    }
    EXPECT_EQ(marked, kRows / 200);
    EXPECT_EQ(static_cast<std::int64_t>(SourceIds().size()), kRows - kRows / 200);
}

// A pending record is queued through the writer's connection before the run, then saved while the
// run holds the register.
TEST_F(RegisterCheck, AWriterHeldOffByARunLosesNothingAndReadersStillAnswer) {
    AddSource(1);
    AddResult(1, 1, File("gone.tif"));
    AddResult(2, 1, PresentFile("kept.tif"));
    // Opens the writer's connection and queue, kept apart from the seed connection.
    ASSERT_TRUE(DBOpen(path_));
    RecognizedFilesInit();
    auto record = std::make_unique<SourceFileRecord>();
    record->stCaptureTime = kNow;
    record->szSourceFile = u"C:\\in\\during-check.tif";
    record->pDestFiles = {{PresentFile("new1.tif")}, {PresentFile("new2.tif")}};
    // The record's two result files exist, so the run has nothing to mark in them once they are
    // saved.
    RecognizedFilesAppend(std::move(record));

    bool writerFailed = false;
    std::int64_t readDuringRun = -1;
    // The action fires only on the first Scanning stage, while the run's exclusive transaction is
    // open.
    Stages stages(options_, [&](DatabaseClearStage stage, int seen) {
        if (stage != DatabaseClearStage::Scanning || seen != 1) {
            return;
        }
        // A client's read answers from the register as it was before the run.
        readDuringRun = RegisterReader(path_).Count("RecognizedFiles");
        // The writer waits its busy time-out for the run's lock, then keeps the record.
        writerFailed = !SaveAllRecordsToFile();
    });
    // The reader's count and the failed save are both taken inside the run.
    EXPECT_TRUE(DatabaseClear(path_, options_));
    // 2 is the row count before the run changed anything.
    EXPECT_EQ(readDuringRun, 2);
    // The save fails while the run holds the register, and the record stays queued instead of
    // being lost.
    EXPECT_TRUE(writerFailed);
    EXPECT_FALSE(RecognizedFilesIsEmpty());

    // With the run over, the same save succeeds and empties the queue.
    EXPECT_TRUE(SaveAllRecordsToFile());
    EXPECT_TRUE(RecognizedFilesIsEmpty());
    RegisterReader reader(path_);
    const auto sources = reader.Sources();
    ASSERT_EQ(sources.size(), 1u);
    // Source 1 went with row 1's mark, so only the new record's source remains.
    EXPECT_EQ(sources[0].fileName, u"C:\\in\\during-check.tif");
    const auto rows = Results();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.at(1).deleted, 1);
    EXPECT_EQ(rows.at(2).deleted, 0);
    // Both new result rows point to the new source's id.
    EXPECT_EQ(rows.at(3).sfId, sources[0].id);
    EXPECT_EQ(rows.at(4).sfId, sources[0].id);
    RecognizedFilesFree();
}

// The writer thread and the check thread run at once: 200 records are appended while start
// requests arrive every 20 records, and afterwards every record must be stored exactly once, in
// order.
TEST_F(RegisterCheck, RunsBesideTheWriterThreadLoseAndDuplicateNoRecord) {
    AddSource(1);
    AddResult(1, 1, File("gone.tif"));
    RecognizedFilesInit();
    Stages stages(options_);
    // Both threads start before any record is appended, so writes and runs overlap.
    ASSERT_TRUE(InitFilesQueueThread());
    // The hour-long timer keeps scheduled runs out of the test; only the start requests run.
    ASSERT_TRUE(InitDatabaseClearThread(Timed(std::chrono::hours(1), std::chrono::hours(1))));
    constexpr int kRecords = 200;
    for (int i = 0; i < kRecords; ++i) {
        auto record = std::make_unique<SourceFileRecord>();
        record->stCaptureTime = kNow;
        record->szSourceFile = u"C:\\in\\" + fs::path(std::to_string(i)).u16string();
        const std::string name = "r" + std::to_string(i);
        record->pDestFiles = {{PresentFile((name + "a").c_str())},
                              {PresentFile((name + "b").c_str())}};
        RecognizedFilesAppend(std::move(record));
        // Called after each append, so records are written while runs may be under way.
        RegisterInbox().Wake();
        if (i % 20 == 0) {
            // Ten requests in all; how many runs they produce depends on timing.
            SetDbCheckStartEvent();
        }
    }
    // At least one run must have ended, since the exact count is not fixed.
    ASSERT_TRUE(WaitUntil([&] {
        return RegisterReader(path_).Count("SourceFiles") == kRecords &&
               stages.Count(DatabaseClearStage::Ended) >= 1;
    }));
    // The check thread is freed first, then the writer, and only then is the queue checked for
    // emptiness.
    FreeDatabaseClearThread();
    FreeFilesQueueThread();
    EXPECT_TRUE(RecognizedFilesIsEmpty());
    RecognizedFilesFree();

    // Source 1 was deleted with row 1's mark, so only the 200 new sources remain.
    const auto sources = RegisterReader(path_).Sources();
    ASSERT_EQ(sources.size(), static_cast<std::size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
        EXPECT_EQ(sources[i].fileName, u"C:\\in\\" + fs::path(std::to_string(i)).u16string());
    }
    const auto rows = Results();
    // Row 1 plus two results per record, with no duplicates.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(1 + 2 * kRecords));
    EXPECT_EQ(rows.at(1).deleted, 1);
    for (const auto& [id, row] : rows) {
        if (id != 1) {
            EXPECT_EQ(row.deleted, 0) << id;
        }
    }
}

// The check thread, with requests from other threads.
class RegisterCheckThread : public RegisterCheck {
  protected:
    // Row 3 was marked at tick 1, far past the purge age, so every run purges it.
    void SetUp() override {
        RegisterCheck::SetUp();
        AddSource(1);
        AddSource(2);
        AddResult(1, 1, File("gone.tif"));
        AddResult(2, 2, PresentFile("kept.tif"));
        AddResult(3, 2, File("old.tif"), 1, 1);  // an old mark, purged by any run
    }
    // A timer that stays out of the way unless a test wants it.
    bool Start() {
        // Both the first test and the period are an hour away, so only the test's requests start
        // runs.
        return InitDatabaseClearThread(Timed(std::chrono::hours(1), std::chrono::hours(1)));
    }
};

// A stop request before the run, after Begun, or during the scan. Only the one taken after Begun
// ends the run early, skipping scan and compaction. The purge is stored in every case.
TEST_F(RegisterCheckThread, AStopRequestIsHonouredOnlyBetweenTheBeginAndThePurge) {
    const struct {
        const char* when;
        std::optional<DatabaseClearStage> stage;  // nullopt: before the run
        bool runsThrough;
    } cases[] = {
        {"before the run", std::nullopt, true},
        {"after its begin", DatabaseClearStage::Begun, false},
        {"during the scan", DatabaseClearStage::Scanning, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        // Each case starts again from the fixture's rows: row 1 unmarked, row 3 restored with its
        // mark at tick 1.
        Exec("UPDATE RecognizedFiles SET RF_Deleted = 0 WHERE RF_ID = 1;");
        Exec("INSERT OR REPLACE INTO RecognizedFiles VALUES(3, 2, 'old', 0, 1, 1);");
        std::atomic<bool> stopTaken{false};
        Stages stages(options_, [&](DatabaseClearStage stage, int seen) {
            // The request is sent from the run's own thread, the first time the chosen stage is
            // reached.
            if (c.stage && stage == *c.stage && seen == 1) {
                stopTaken = SetDbCheckStopEvent();
            }
        });
        ASSERT_TRUE(Start());
        // The thread is already running, so the request is accepted, yet the run that follows
        // still goes through.
        if (!c.stage) {
            stopTaken = SetDbCheckStopEvent();
        }
        // Each case starts and frees its own thread, so every case begins with no request left
        // over.
        EXPECT_TRUE(SetDbCheckStartEvent());
        ASSERT_TRUE(WaitUntil([&] { return stages.Count(DatabaseClearStage::Ended) == 1; }));
        FreeDatabaseClearThread();
        EXPECT_TRUE(stopTaken);

        const auto rows = Results();
        // Row 3 is purged whether or not the run was stopped.
        EXPECT_EQ(rows.count(3), 0u);  // the purge is stored in every case
        EXPECT_EQ(rows.at(1).deleted, c.runsThrough ? 1 : 0);
        // Scanning is reported once per listed row: rows 1 and 2, since row 3 is already marked.
        EXPECT_EQ(stages.Count(DatabaseClearStage::Scanning), c.runsThrough ? 2 : 0);
        EXPECT_EQ(stages.Count(DatabaseClearStage::Compacting), c.runsThrough ? 1 : 0);
        EXPECT_EQ(DbCheckState().bStarted, 0);
    }
}

// A start request made during a run gives exactly one more run, and progress read from the stage
// observer shows each run's figures as they change.
TEST_F(RegisterCheckThread, AStartRequestDuringARunGivesOneMoreRunAndProgressIsReadable) {
    std::vector<DbCheckStateValues> seen;
    std::atomic<bool> startTaken{false};
    // The action runs on the check thread; seen is read only after the thread is freed.
    Stages stages(options_, [&](DatabaseClearStage stage, int count) {
        if (stage == DatabaseClearStage::Scanning) {
            // Taken at each row's Scanning stage, before that row is looked up.
            seen.push_back(DbCheckState());
            if (count == 1) {
                // Only the first scan sends the request, so at most one extra run can follow.
                startTaken = SetDbCheckStartEvent();
            }
        }
    });
    LogCapture log;
    ASSERT_TRUE(Start());
    EXPECT_TRUE(SetDbCheckStartEvent());
    // The second run lists only row 2, since row 1 was marked and row 3 purged by the first.
    ASSERT_TRUE(WaitUntil([&] { return stages.Count(DatabaseClearStage::Ended) == 2; }));
    FreeDatabaseClearThread();
    EXPECT_TRUE(startTaken);
    EXPECT_EQ(stages.Count(DatabaseClearStage::Ended), 2);
    EXPECT_EQ(log.Count("DatabaseClear entry"), 2u);

    // First run: two listed results, scanned one by one, started all along.
    ASSERT_EQ(seen.size(), 3u);  // two rows in the first run, one in the second
    EXPECT_EQ(seen[0].bStarted, 1);
    EXPECT_EQ(seen[0].iRecordsCount, 2);
    EXPECT_EQ(seen[0].iCurrentRecord, 0);
    EXPECT_EQ(seen[1].iCurrentRecord, 1);
    EXPECT_EQ(seen[1].iRemovedRecordsCount, seen[0].iRemovedRecordsCount + 1);  // row 1 was gone
    // The second run starts from zero and keeps its figures after it ends.
    EXPECT_EQ(seen[2].iRecordsCount, 1);
    // The second run's counters start again at zero rather than carrying over from the first run.
    EXPECT_EQ(seen[2].iCurrentRecord, 0);
    EXPECT_EQ(seen[2].iRemovedRecordsCount, 0);
    // After the run ends, bStarted drops but the figures stay readable.
    const DbCheckStateValues after = DbCheckState();
    EXPECT_EQ(after.bStarted, 0);
    EXPECT_EQ(after.iRecordsCount, 1);
    EXPECT_EQ(after.iCurrentRecord, 1);
    EXPECT_EQ(after.iRemovedRecordsCount, 0);
}

// Requests sent while no thread is running return false and are not kept. The first timer tick
// runs the schedule test, and a start request later runs at once without writing
// DatabaseClearLast.
TEST_F(RegisterCheckThread, RequestsOutsideTheThreadsLifeDoNothingAndTheTimerRunsTheTest) {
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_ENABLED, 1));
    // The schedule test rewrites an interval of 0 as 1, so seeing 1 shows the timer's tick ran.
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_DAY, 0));
    // No thread yet: both requests are refused and nothing is queued for later.
    EXPECT_FALSE(SetDbCheckStartEvent());
    EXPECT_FALSE(SetDbCheckStopEvent());

    LogCapture log;
    // The first tick is due at once; a start request, had it been kept, would
    // have been served before it.
    ASSERT_TRUE(
        InitDatabaseClearThread(Timed(std::chrono::milliseconds(0), std::chrono::hours(1))));
    // Waiting on the rewritten interval shows the tick ran, since a scheduled run that is not due
    // leaves no other trace.
    ASSERT_TRUE(WaitUntil([] {
        std::uint32_t day = 0;
        return ReadRegDword(CONFIG_DATABASE_CLEAR_DAY, &day) && day == 1;
    }));
    // No run happened: the interval was 0 and no last run was stored.
    FreeDatabaseClearThread();
    EXPECT_EQ(log.Count("DatabaseClear entry"), 0u);
    EXPECT_TRUE(log.Has("DatabaseClearThread entry."));
    EXPECT_TRUE(log.Has("DatabaseClearThread break."));
    EXPECT_TRUE(log.Has("DatabaseClearThread stopped."));
    EXPECT_FALSE(SetDbCheckStartEvent());
    EXPECT_FALSE(SetDbCheckStopEvent());
    std::uint64_t last = 0;
    // Neither the tick nor the requests stored a last run.
    EXPECT_FALSE(ReadRegClearLast(&last));

    // A start request runs at once and leaves DatabaseClearLast alone.
    Stages stages(options_);
    // Stages was created before Start, so the thread's copy of the options reports stages.
    ASSERT_TRUE(Start());
    EXPECT_TRUE(SetDbCheckStartEvent());
    ASSERT_TRUE(WaitUntil([&] { return stages.Count(DatabaseClearStage::Ended) == 1; }));
    FreeDatabaseClearThread();
    // A run started by request does not move the schedule's last run.
    EXPECT_FALSE(ReadRegClearLast(&last));
}

TEST_F(RegisterCheckThread, WithoutARegisterPathTheThreadEnds) {
    // A store in a new, empty folder takes over for this scope, so the path written in SetUp is
    // not found.
    const testsupport::ScopedConfigStore empty(dir_.path() / "empty");
    LogCapture log;
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil(
        [&] { return log.Has("DatabaseClearThread: Can't get database path from registry."); }));
    // The thread has ended, so this request has nothing to run.
    SetDbCheckStartEvent();
    FreeDatabaseClearThread();
    EXPECT_EQ(log.Count("DatabaseClear entry"), 0u);
}

// A local time in the same month as kNow; only the day and the time of day vary.
platform::LocalDateTime At(std::uint16_t day, std::uint16_t hour, std::uint16_t minute,
                           std::uint16_t millisecond = 0) {
    return {.year = 2026,
            .month = 12,
            .day = day,
            .hour = hour,
            .minute = minute,
            .milliseconds = millisecond};
}

// The cases fit one rule. A run is due once the time is strictly past the start of the last run's
// day plus the interval in days. The time of day must also have reached the configured value, hour
// << 8 | minute. For example, 768 is 3 << 8, which is 03:00.
TEST_F(RegisterCheck, TheScheduleRunsOnceTheIntervalAndTheTimeOfDayHavePassed) {
    // 2026-12-14 is a Monday; the last run ended at 03:04 that day.
    const platform::LocalDateTime monday = At(14, 3, 4);
    // dayAfter, when set, is the interval the config must hold after the test; an interval of 0 or
    // none is rewritten as 1.
    const struct {
        const char* what;
        std::optional<std::uint32_t> enabled, day, time;
        std::optional<platform::LocalDateTime> last;
        platform::LocalDateTime now;
        bool runs;
        std::optional<std::uint32_t> dayAfter = std::nullopt;
    } cases[] = {
        {"not enabled", std::nullopt, 1, 768, monday, At(20, 12, 0), false},
        {"enabled 0", 0, 1, 768, monday, At(20, 12, 0), false},
        {"no interval", 1, std::nullopt, 768, monday, At(20, 12, 0), false, 1},
        {"interval 0", 1, 0, 768, monday, At(20, 12, 0), false, 1},
        {"no last run", 1, 1, 768, std::nullopt, At(20, 12, 0), false},
        {"same day", 1, 1, 768, monday, At(14, 23, 59), false},
        {"next day before 03:00", 1, 1, 768, monday, At(15, 2, 59), false},
        {"next day at 03:00", 1, 1, 768, monday, At(15, 3, 0), true},
        {"two days, second day", 1, 2, 768, monday, At(15, 3, 0), false},
        {"two days, Wednesday 02:59", 1, 2, 768, monday, At(16, 2, 59), false},
        {"two days, Wednesday 03:00", 1, 2, 768, monday, At(16, 3, 0), true},
        {"exactly one day after midnight", 1, 1, 0, monday, At(15, 0, 0), false},
        {"a moment later", 1, 1, 0, monday, At(15, 0, 0, 1), true},
        {"no time: midnight", 1, 1, std::nullopt, monday, At(15, 0, 1), true},
        {"hour 24 never comes", 1, 1, 24 << 8, monday, At(31, 23, 59), false},
        {"minute 60 at 03:59", 1, 1, (3 << 8) | 60, monday, At(16, 3, 59), false},
        {"minute 60 at 04:00", 1, 1, (3 << 8) | 60, monday, At(16, 4, 0), true},
        {"higher bits ignored", 1, 1, 0x10000 | 768, monday, At(15, 3, 0), true},
        {"clock set back", 1, 1, 0, monday, At(13, 12, 0), false},
        // days x one day overflows 64 bits to under a day: still never due.
        {"interval beyond 64 bits", 1, 21'350'399, 0, monday, At(31, 12, 0), false},
    };
    // The index gives each case a store folder of its own.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh store per case, so values written by one case do not leak into the next.
        const testsupport::ScopedConfigStore store(dir_.path() /
                                                   ("case" + std::to_string(index++)));
        if (c.enabled) {
            ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_ENABLED, *c.enabled));
        }
        if (c.day) {
            ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_DAY, *c.day));
        }
        if (c.time) {
            ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_TIME, *c.time));
        }
        // With no last run stored, lastTicks stays 0. The failed read below leaves last at 0, so
        // the comparison still holds.
        const std::uint64_t lastTicks = c.last ? platform::LocalDateTimeToTicks(*c.last) : 0;
        if (c.last) {
            ASSERT_TRUE(WriteRegClearLast(lastTicks));
        }
        // The clock is replaced before Stages copies nothing; Stages only sets the observer, so
        // the clock set here is the one the run uses.
        options_.clock = [now = c.now] { return now; };
        Stages stages(options_);
        // Returns whether a run was started; a run that is due goes through the whole check, shown
        // by the Ended stage.
        EXPECT_EQ(DatabaseClearScheduleTest(path_, options_), c.runs);
        EXPECT_EQ(stages.Count(DatabaseClearStage::Ended), c.runs ? 1 : 0);
        std::uint64_t last = 0;
        // A run stores the time it began, read from the clock, as the last run; a test that does
        // not run leaves the stored value alone.
        EXPECT_EQ(ReadRegClearLast(&last), c.runs || c.last.has_value());
        EXPECT_EQ(last, c.runs ? platform::LocalDateTimeToTicks(c.now) : lastTicks);
        if (c.dayAfter) {
            std::uint32_t day = 0;
            EXPECT_TRUE(ReadRegDword(CONFIG_DATABASE_CLEAR_DAY, &day));
            EXPECT_EQ(day, *c.dayAfter);
        }
    }
}

// Registers results in one transaction: `present` whose file is there, and
// for each folder of `missing` that many whose files are not; every result
// has a source of its own. Ids continue from the last row.
class RemovalLimit : public RegisterCheck {
  protected:
    // present results share one existing file, while each missing result gets its own name in its
    // folder; every result has a source of the same id.
    void AddResults(std::int64_t present, const std::vector<std::pair<std::string, int>>& missing) {
        const auto there = PresentFile("present.tif");
        Exec("BEGIN;");
        for (std::int64_t i = 0; i < present; ++i) {
            Add(there);
        }
        for (const auto& [folder, count] : missing) {
            for (int i = 0; i < count; ++i) {
                Add(File((folder + "/" + std::to_string(i) + ".tif").c_str()));
            }
        }
        Exec("COMMIT;");
    }
    // Empties both tables but leaves last_ as it is, so later ids keep growing and never collide.
    void Clear() { Exec("DELETE FROM RecognizedFiles; DELETE FROM SourceFiles;"); }
    // Counted through a fresh connection, so only committed marks are seen.
    std::int64_t Marked() {
        std::int64_t n = -1;
        sqlite3_exec(RegisterReader(path_).get(),
                     "SELECT COUNT(*) FROM RecognizedFiles WHERE RF_Deleted = 1", DBCountCallback,
                     &n, nullptr);
        return n;
    }
    // In the string form the log uses, so folder lines can be compared exactly.
    std::string Folder(const std::string& name) const { return (dir_.path() / name).string(); }

  private:
    // Each call adds one source and one result with the same new id.
    void Add(const std::u16string& name) {
        ++last_;
        AddSource(last_);
        AddResult(last_, last_, name);
    }
    std::int64_t last_ = 0;
};

// A run withholds only when the missing results both pass the floor of 100 and pass the configured
// share, which is 10% by default. With 909 present and 101 missing, 101 of 1010 is exactly 10% and
// the run goes through; with 908 present the share is just over 10% and it withholds.
TEST_F(RemovalLimit, ARunMarksNoneOnlyPastBothTheShareAndTheFloor) {
    const struct {
        const char* what;
        std::optional<std::uint32_t> percent;  // nullopt: not set
        std::int64_t present;
        int missing;
        bool withheld;
    } cases[] = {
        {"the floor, every result", std::nullopt, 0, 100, false},
        {"a small register, most missing", std::nullopt, 10, 60, false},
        {"one past the floor, every result", std::nullopt, 0, 101, true},
        {"exactly the share", std::nullopt, 909, 101, false},
        {"just past the share", std::nullopt, 908, 101, true},
        {"a large register, a small share", std::nullopt, 5000, 300, false},
        {"0%: the floor still holds", 0, 5000, 100, false},
        {"0%: past the floor", 0, 5000, 101, true},
        {"50%, exactly", 50, 101, 101, false},
        {"50%, past it", 50, 100, 101, true},
        {"100%: no limit", 100, 0, 101, false},
        {"above 100%: no limit", 250, 0, 101, false},
    };
    // Each case uses a fresh store and empty tables, so the percent and the rows start from
    // nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const testsupport::ScopedConfigStore store(dir_.path() / (std::string("store-") + c.what));
        if (c.percent) {
            ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_MAX_REMOVED_PERCENT,
                                                     *c.percent));
        }
        Clear();
        AddResults(c.present, {{"gone", c.missing}});
        testsupport::EventCapture events;
        EXPECT_TRUE(DatabaseClear(path_, options_));
        // Withholding marks nothing; otherwise every missing result is marked.
        EXPECT_EQ(Marked(), c.withheld ? 0 : c.missing);
        // A withheld run keeps the sources of the missing results.
        EXPECT_EQ(static_cast<std::int64_t>(SourceIds().size()),
                  c.present + (c.withheld ? c.missing : 0));
        // The progress shows what the run found either way.
        const DbCheckStateValues state = DbCheckState();
        // The progress shows what the run found, whether or not it withheld.
        EXPECT_EQ(state.iRecordsCount, c.present + c.missing);
        EXPECT_EQ(state.iRemovedRecordsCount, c.missing);
        EXPECT_EQ(state.iCurrentRecord, c.present + c.missing);
        const CheckRunSummary last = LastCheckRun();
        EXPECT_EQ(last.withheld, c.withheld);
        EXPECT_FALSE(last.forced);
        EXPECT_EQ(last.listed, c.present + c.missing);
        EXPECT_EQ(last.missing, c.missing);
        // Exactly one of the two operator events is raised per run.
        EXPECT_EQ(events.Count(OperatorEvent::RemovalWithheld), c.withheld ? 1u : 0u);
        EXPECT_EQ(events.Count(OperatorEvent::CheckRemovedResults), c.withheld ? 0u : 1u);
    }
}

TEST_F(RemovalLimit, AnUnreadableLimitCountsAsTheDefault) {
    // A string where a number is expected; the run falls back to the 10% default.
    ASSERT_TRUE(WriteRegString(u"fifty", CONFIG_DATABASE_CLEAR_MAX_REMOVED_PERCENT));
    // The same figures as the "just past the share" case, so the default withholds.
    AddResults(908, {{"gone", 101}});
    EXPECT_TRUE(DatabaseClear(path_, options_));
    EXPECT_EQ(Marked(), 0);
    EXPECT_TRUE(LastCheckRun().withheld);
}

// 175 of 195 listed results are missing. The run withholds but still stores its purge and
// compacts, and it names the five folders with the most missing files, largest first.
TEST_F(RemovalLimit, AWithheldRunStoresOnlyItsPurgeAndNamesTheFoldersWithMostMissing) {
    // Seven folders, a hundred and five missing in the smallest two.
    AddResults(20,
               {{"f3", 30}, {"f1", 60}, {"f6", 4}, {"f2", 50}, {"f5", 10}, {"f4", 20}, {"f7", 1}});
    // An old removal mark, which the purge takes whatever the limit says.
    AddResult(100'000, 0, File("old.tif"), 1, 1);
    // Kept so that after the run every row but the purged one can be checked as unchanged.
    const auto resultsBefore = Results();
    const auto sourcesBefore = SourceIds();

    LogCapture log;
    testsupport::EventCapture events;
    Stages stages(options_);
    // Still true: a withheld run counts as a run that finished.
    EXPECT_TRUE(DatabaseClear(path_, options_));

    // The old mark is the only change expected after the run.
    auto expected = resultsBefore;
    expected.erase(100'000);
    const auto rows = Results();
    ASSERT_EQ(rows.size(), expected.size());
    for (const auto& [id, row] : expected) {
        EXPECT_EQ(rows.at(id).deleted, 0) << id;
        EXPECT_EQ(rows.at(id).deletedDateTime, 0) << id;
    }
    EXPECT_EQ(SourceIds(), sourcesBefore);
    EXPECT_EQ(stages.Count(DatabaseClearStage::Compacting), 1);

    // 195 listed: 20 present plus 175 missing. The row with the old mark is not listed.
    const std::string figures =
        "175 of 195 listed results are missing, more than DatabaseClearMaxRemovedPercent (10%) "
        "allows";
    EXPECT_TRUE(log.Has("DatabaseClear: removal withheld: " + figures +
                        "; none is marked removed. The folders with most missing files:"));
    const auto texts = log.Texts();
    const auto head = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.starts_with("DatabaseClear: removal withheld");
    });
    ASSERT_NE(head, texts.end());
    // The heading must be followed directly by the five folder lines.
    ASSERT_GE(texts.end() - head, 6);
    const std::vector<std::string> folders(head + 1, head + 6);
    EXPECT_EQ(folders, (std::vector<std::string>{
                           "DatabaseClear:   60 in " + Folder("f1"),
                           "DatabaseClear:   50 in " + Folder("f2"),
                           "DatabaseClear:   30 in " + Folder("f3"),
                           "DatabaseClear:   20 in " + Folder("f4"),
                           "DatabaseClear:   10 in " + Folder("f5"),
                       }));
    // f6 is the sixth largest, so it is not named.
    EXPECT_FALSE(log.Contains(Folder("f6")));
    EXPECT_EQ(CountStartingWith(log, "DatabaseClear: The register check marked"), 0u);

    ASSERT_EQ(events.Count(OperatorEvent::RemovalWithheld), 1u);
    // The event repeats the log's figures and adds the folder counts in the same order.
    EXPECT_EQ(events.TextOf(OperatorEvent::RemovalWithheld),
              "The register check removed nothing: " + figures +
                  ". Most missing files were in: " + Folder("f1") + " (60), " + Folder("f2") +
                  " (50), " + Folder("f3") + " (30), " + Folder("f4") + " (20), " + Folder("f5") +
                  " (10). Every run stops so until the files are back or an operator lets one "
                  "run through (quorvane-client check run --force).");
    EXPECT_EQ(events.Count(OperatorEvent::CheckRemovedResults), 0u);
}

// When the limit stops every scheduled run, the schedule still records each run's time, so the
// next due time moves forward.
TEST_F(RemovalLimit, TheScheduleStopsAgainAtEveryRunAndStillMovesOn) {
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_ENABLED, 1));
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_DAY, 1));
    // With the interval at 1 and no time of day set, the next run is due just after the following
    // midnight.
    ASSERT_TRUE(WriteRegClearLast(platform::LocalDateTimeToTicks(At(14, 3, 0))));
    // 200 of 210 missing is past both the floor and the 10% share.
    AddResults(10, {{"gone", 200}});
    for (const std::uint16_t day : {15, 16}) {
        SCOPED_TRACE(day);
        options_.clock = [day] { return At(day, 4, 0); };
        testsupport::EventCapture events;
        // A withheld run still counts as done for the schedule.
        EXPECT_TRUE(DatabaseClearScheduleTest(path_, options_));
        EXPECT_EQ(events.Count(OperatorEvent::RemovalWithheld), 1u);
        EXPECT_EQ(Marked(), 0);
        std::uint64_t last = 0;
        EXPECT_TRUE(ReadRegClearLast(&last));
        // DatabaseClearLast moves to each run's time even though it marked nothing.
        EXPECT_EQ(last, platform::LocalDateTimeToTicks(At(day, 4, 0)));
    }
}

// A forced request lets one run through the removal limit; the permission is then spent, and a
// forced run that stays within the limit is not recorded as forced.
TEST_F(RemovalLimit, AForcedRequestLetsTheNextRunThroughOnce) {
    AddResults(10, {{"gone", 200}});
    // Outside the thread's life a forced request does nothing, and leaves nothing behind.
    EXPECT_FALSE(SetDbCheckStartForced());
    // Created before the thread starts, so the thread's copy of the options reports stages.
    Stages stages(options_);
    ASSERT_TRUE(InitDatabaseClearThread(Timed(std::chrono::hours(1), std::chrono::hours(1))));
    // An ordinary request, so this run withholds.
    EXPECT_TRUE(SetDbCheckStartEvent());
    ASSERT_TRUE(WaitUntil([&] { return stages.Count(DatabaseClearStage::Ended) == 1; }));
    EXPECT_TRUE(LastCheckRun().withheld);
    EXPECT_EQ(Marked(), 0);

    LogCapture log;
    testsupport::EventCapture events;
    // The forced request both starts a run and lets it through the limit.
    EXPECT_TRUE(SetDbCheckStartForced());
    ASSERT_TRUE(WaitUntil([&] { return stages.Count(DatabaseClearStage::Ended) == 2; }));
    // All 200 missing results are marked, and their sources go with them.
    EXPECT_EQ(Marked(), 200);
    // Only the sources of the ten present results remain.
    EXPECT_EQ(SourceIds().size(), 10u);
    const CheckRunSummary forced = LastCheckRun();
    EXPECT_FALSE(forced.withheld);
    // forced records that the limit was actually passed because of the request.
    EXPECT_TRUE(forced.forced);
    EXPECT_EQ(forced.missing, 200);
    EXPECT_TRUE(
        log.Has("DatabaseClear: an operator let this run through the removal limit: 200 of 210 "
                "listed results are missing, more than DatabaseClearMaxRemovedPercent (10%) "
                "allows; they are marked removed."));
    EXPECT_EQ(events.Count(OperatorEvent::RemovalWithheld), 0u);
    EXPECT_EQ(events.Count(OperatorEvent::CheckRemovedResults), 1u);

    // The permission is spent: the next run over the limit stops again.
    AddResults(0, {{"gone-again", 300}});
    // 300 newly missing of 310 listed: the 200 already marked are no longer listed, so this run
    // withholds again.
    EXPECT_TRUE(SetDbCheckStartEvent());
    ASSERT_TRUE(WaitUntil([&] { return stages.Count(DatabaseClearStage::Ended) == 3; }));
    // The earlier forced request does not carry over.
    EXPECT_TRUE(LastCheckRun().withheld);
    EXPECT_EQ(Marked(), 200);

    // A forced run within the limit marks as any run does, and is not counted as let through.
    Clear();
    // 3 missing of 13 is under the floor, so no limit applies.
    AddResults(10, {{"few", 3}});
    EXPECT_TRUE(SetDbCheckStartForced());
    ASSERT_TRUE(WaitUntil([&] { return stages.Count(DatabaseClearStage::Ended) == 4; }));
    // Marked as any run would, under the limit.
    EXPECT_EQ(Marked(), 3);
    // The run did not need the permission, so it is not recorded as forced.
    EXPECT_FALSE(LastCheckRun().forced);
    FreeDatabaseClearThread();
}

}  // namespace

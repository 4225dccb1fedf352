/*
 * Checks how capture gaps are kept in the register: a CaptureGaps row opens when listening stops
 * or when a run ends without a stop, and it closes at the next start. The table-driven test
 * replays Step sequences straight into the Coverage calls on a fresh register and compares every
 * stored row. The next two tests check the closed gap handed back, the listing until a gap is
 * reconciled, and the upgrade of an earlier table. The CaptureGapWriter fixture drives the same
 * bookkeeping through the writer thread. There, FreeFilesQueueThread with no stop told leaves the
 * register as a crash would, and rows and the stamp are read back through a separate reader.
 */
#include "register/capture_gaps.h"

#include "common/config/config.h"
#include "common/log/operator_events.h"
#include "register/register_writer.h"
#include "register/pending_records.h"
#include "register/register_db.h"
#include "tests/register/register_test_support.h"
#include "tests/support/test_support.h"
#include "platform/utc_time.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using registertest::RegisterReader;
using testsupport::EventCapture;
using testsupport::LogCapture;
using testsupport::TempDir;

// One step of the writer's bookkeeping: a start (the register looked at for
// a crash first, as the writer does at its first open), a stop with its
// cause, a stamp, or a crash (the run ends without a word).
struct Step {
    // Open calls CoverageOpenCrashGap, so a crash shows as two Opens with no Stop between them; at
    // defaults to 0, and the cases set it on an Open only where a new register's first open time
    // is meant to be kept.
    enum Kind { Open, Start, Stop, Stamp } kind;
    std::int64_t at = 0;
    std::string_view cause = {};
};

// One CaptureGaps row; end stays empty while the gap is open, and the defaulted == lets EXPECT_EQ
// compare whole vectors of rows.
struct GapRow {
    std::int64_t start;
    std::optional<std::int64_t> end;
    std::string cause;
    bool operator==(const GapRow&) const = default;
};

// Rows come back in CG_ID order, the order the gaps were opened, which is the order the expected
// lists use.
std::vector<GapRow> Gaps(sqlite3* db) {
    std::vector<GapRow> rows;
    const RegisterStatement statement =
        Prepare(db, "SELECT CG_Start, CG_End, CG_Cause FROM CaptureGaps ORDER BY CG_ID");
    // A failed Prepare leaves statement false and the loop never steps, so the result is empty
    // rather than an error.
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
        GapRow row{sqlite3_column_int64(statement.get(), 0), std::nullopt,
                   reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 2))};
        // CG_End is type-checked first because sqlite3_column_int64 reads a NULL as 0, which would
        // look like a closed gap ending at 0.
        if (sqlite3_column_type(statement.get(), 1) != SQLITE_NULL) {
            row.end = sqlite3_column_int64(statement.get(), 1);
        }
        rows.push_back(row);
    }
    return rows;
}

// The steps are replayed in order; gaps lists every row expected after the last of them.
struct BookkeepingCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<GapRow> gaps;
};

TEST(CaptureGapBookkeeping, OpensAndClosesGapsAsListeningStopsAndStarts) {
    using enum Step::Kind;
    // Traced example: a pause at 2000 opens a gap, a stop at 2500 opens no second one, and the
    // start at 4000 closes the first, giving {2000, 4000, "paused"}; with the clock set back, a
    // start at 4000 after a stop at 5000 ends the gap at its own start, 5000.
    const std::vector<BookkeepingCase> cases = {
        {"a new register's first start has no gap", {{Open}, {Start, 1000}}, {}},
        {"a register made before the gaps were kept has none either",
         {{Open}, {Stamp, 900}, {Start, 1000}},
         {}},
        {"a stop and the next start",
         {{Open}, {Start, 1000}, {Stop, 2000, CAPTURE_GAP_STOPPED}, {Open}, {Start, 5000}},
         {{2000, 5000, "stopped"}}},
        {"a pause and its continue",
         {{Open}, {Start, 1000}, {Stop, 2000, CAPTURE_GAP_PAUSED}, {Start, 3000}},
         {{2000, 3000, "paused"}}},
        {"a stop while paused keeps the pause's gap",
         {{Open},
          {Start, 1000},
          {Stop, 2000, CAPTURE_GAP_PAUSED},
          {Stop, 2500, CAPTURE_GAP_STOPPED},
          {Open},
          {Start, 4000}},
         {{2000, 4000, "paused"}}},
        {"a crash opens the gap at the last stamp",
         {{Open}, {Start, 1000}, {Stamp, 1500}, {Stamp, 1800}, {Open}, {Start, 9000}},
         {{1800, 9000, "crashed"}}},
        {"a new register's crash before listening was recorded opens it at the first open",
         {{Open, 500}, {Open, 800}, {Start, 9000}},
         {{500, 9000, "crashed"}}},
        {"a start written after a later stamp keeps that stamp",
         {{Open, 500}, {Stamp, 1500}, {Start, 1000}, {Open}, {Start, 9000}},
         {{1500, 9000, "crashed"}}},
        {"a crash before any stamp opens it at the start",
         {{Open}, {Start, 1000}, {Open}, {Start, 9000}},
         {{1000, 9000, "crashed"}}},
        {"a crash while paused or stopped adds no gap",
         {{Open},
          {Start, 1000},
          {Stop, 2000, CAPTURE_GAP_PAUSED},
          {Stamp, 2500},
          {Open},
          {Open},
          {Start, 7000}},
         {{2000, 7000, "paused"}}},
        {"a start that failed after a crash leaves the gap open",
         {{Open}, {Start, 1000}, {Stamp, 1200}, {Open}, {Open}},
         {{1200, std::nullopt, "crashed"}}},
        {"a clock set back gives an empty gap, never a negative one",
         {{Open}, {Start, 1000}, {Stop, 5000, CAPTURE_GAP_STOPPED}, {Open}, {Start, 4000}},
         {{5000, 5000, "stopped"}}},
        {"gaps after one another are kept apart",
         {{Open},
          {Start, 1000},
          {Stop, 2000, CAPTURE_GAP_PAUSED},
          {Start, 3000},
          {Stamp, 3500},
          {Open},
          {Start, 6000}},
         {{2000, 3000, "paused"}, {3500, 6000, "crashed"}}},
    };
    // Each case gets its own directory and register, so no row of one case reaches the next;
    // SCOPED_TRACE names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RegisterConnection db;
        ASSERT_EQ(RegisterOpen((dir.path() / "register.fdb").u16string(), db), SQLITE_OK);
        ASSERT_TRUE(CoverageCreateTables(db.get()));
        for (const auto& step : c.steps) {
            // Open and Start report the gap they close through this out parameter; it is ignored
            // here and checked by the next test.
            std::optional<CaptureGap> gap;
            switch (step.kind) {
                case Step::Open:
                    ASSERT_TRUE(CoverageOpenCrashGap(db.get(), step.at, gap));
                    break;
                case Step::Start:
                    ASSERT_TRUE(CoverageListeningStarted(db.get(), step.at, gap));
                    break;
                case Step::Stop:
                    ASSERT_TRUE(CoverageListeningStopped(db.get(), step.at, step.cause));
                    break;
                case Step::Stamp:
                    ASSERT_TRUE(CoverageStamp(db.get(), step.at));
                    break;
            }
        }
        // Compares all rows at once, so an extra gap fails the case as surely as a wrong bound.
        EXPECT_EQ(Gaps(db.get()), c.gaps);
    }
}

TEST(CaptureGapBookkeeping, TheClosedGapIsReturnedAndListedUntilReconciled) {
    TempDir dir;
    RegisterConnection db;
    ASSERT_EQ(RegisterOpen((dir.path() / "register.fdb").u16string(), db), SQLITE_OK);
    ASSERT_TRUE(CoverageCreateTables(db.get()));
    std::optional<CaptureGap> closed;
    // A start on a register with no gap closes nothing, so closed stays empty.
    ASSERT_TRUE(CoverageListeningStarted(db.get(), 1000, closed));
    EXPECT_FALSE(closed);
    ASSERT_TRUE(CoverageListeningStopped(db.get(), 2000, CAPTURE_GAP_STOPPED));
    // An open gap is already listed, with no end yet.
    ASSERT_EQ(UnreconciledCaptureGaps(db.get()).size(), 1u);
    EXPECT_FALSE(UnreconciledCaptureGaps(db.get())[0].endUtcMs);
    // The start at 3500 closes the gap opened at 2000 and hands it back with the stop's cause.
    ASSERT_TRUE(CoverageListeningStarted(db.get(), 3500, closed));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->startUtcMs, 2000);
    EXPECT_EQ(closed->endUtcMs, 3500);
    EXPECT_EQ(closed->cause, "stopped");
    // Closing does not reconcile the gap: it stays listed, now with its end.
    const auto listed = UnreconciledCaptureGaps(db.get());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].endUtcMs, 3500);
}

// A register whose gaps table was made before subfolders could be left out
// gains the column that names them, and keeps its gaps.
TEST(CaptureGapBookkeeping, AnEarlierTableGainsTheColumnOfSkippedFolders) {
    TempDir dir;
    RegisterConnection db;
    ASSERT_EQ(RegisterOpen((dir.path() / "register.fdb").u16string(), db), SQLITE_OK);
    // Builds the table in its earlier shape, without the column of skipped folders, and one paused
    // gap that takes CG_ID 1.
    ASSERT_EQ(Exec(db.get(),
                   "CREATE TABLE CaptureGaps (CG_ID INTEGER PRIMARY KEY, CG_Start INTEGER NOT "
                   "NULL, CG_End INTEGER, CG_Cause TEXT NOT NULL, CG_Reconciled INTEGER NOT NULL "
                   "DEFAULT 0, CG_ReconciledAt INTEGER, CG_Found INTEGER, CG_Registered INTEGER);"
                   "INSERT INTO CaptureGaps (CG_Start, CG_End, CG_Cause) VALUES (1, 2, 'paused')"),
              SQLITE_OK);
    ASSERT_TRUE(CoverageCreateTables(db.get()));
    // The second call finds the column already there and must still succeed.
    ASSERT_TRUE(CoverageCreateTables(db.get()));  // once is enough
    // With reported set, the gap stays listed, so the listing below reads back the mark, including
    // the new column.
    ASSERT_TRUE(CoverageMarkReconciled(
        db.get(), 1, 10, CaptureGapMark{.filesFound = 2, .reported = true, .skipped = "/out/x"},
        0));
    const auto gaps = UnreconciledCaptureGaps(db.get());
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_TRUE(gaps[0].reported);
    EXPECT_EQ(gaps[0].filesFound, 2);
    EXPECT_EQ(gaps[0].skipped, "/out/x");
}

// The writer thread: the service tells it when listening stops and starts.
class CaptureGapWriter : public ::testing::Test {
  protected:
    // The register path is written to the config so the writer thread opens this file; the pending
    // queue is made before any test starts the thread.
    void SetUp() override {
        path_ = (dir_.path() / "register.fdb").u16string();
        ASSERT_TRUE(WriteRegString(path_, CONFIG_DATABASE_FILE_PATH));
        RecognizedFilesInit();
    }
    void TearDown() override {
        FreeFilesQueueThread();
        RecognizedFilesFree();
    }
    // A fresh reader per call sees only what the writer has committed so far.
    std::vector<GapRow> StoredGaps() {
        RegisterReader reader(path_);
        return Gaps(reader.get());
    }
    std::int64_t Stamp() {
        RegisterReader reader(path_);
        // Stays -1 when the table yields no value, so the waits on Stamp() > 0 mean the writer has
        // stamped.
        std::int64_t stamp = -1;
        sqlite3_exec(reader.get(), "SELECT CS_Time FROM CaptureStamp", DBCountCallback, &stamp,
                     nullptr);
        return stamp;
    }
    // A pending record carrying only a capture time and a source name, enough for the writer to
    // add a SourceFiles row.
    static std::unique_ptr<SourceFileRecord> Record(const std::u16string& source) {
        auto record = std::make_unique<SourceFileRecord>();
        record->stCaptureTime = platform::LocalNow();
        record->szSourceFile = source;
        return record;
    }

    TempDir dir_;
    // Declared after dir_, so the store lives inside the temporary directory and is destroyed
    // before it.
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
    std::u16string path_;
};

TEST_F(CaptureGapWriter, AStopAndTheNextStartBoundTheGapAndALongOneIsReported) {
    ASSERT_TRUE(InitFilesQueueThread());
    FilesQueueListeningStarted();
    // The gap's start must fall between these two readings taken around the stop.
    const std::int64_t beforeStop = platform::UtcNowMs();
    FilesQueueListeningStopped(CAPTURE_GAP_STOPPED);
    FreeFilesQueueThread();  // the final passes write the gap
    const std::int64_t afterStop = platform::UtcNowMs();
    auto gaps = StoredGaps();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_GE(gaps[0].start, beforeStop);
    EXPECT_LE(gaps[0].start, afterStop);
    EXPECT_FALSE(gaps[0].end);

    LogCapture log;
    EventCapture events;
    WriterOptions reportEveryGap;
    // A report period of zero makes every closed gap long enough for an operator event.
    reportEveryGap.gapReportPeriod = std::chrono::milliseconds{0};
    ASSERT_TRUE(InitFilesQueueThread(reportEveryGap));
    const std::int64_t beforeStart = platform::UtcNowMs();
    FilesQueueListeningStarted();
    // Listening start is handed to the writer thread, so the test waits for the end to be
    // committed.
    ASSERT_TRUE(registertest::WaitUntil([&] { return StoredGaps()[0].end.has_value(); }));
    const std::int64_t afterStart = platform::UtcNowMs();
    gaps = StoredGaps();
    ASSERT_EQ(gaps.size(), 1u);  // a stop is no crash
    EXPECT_GE(*gaps[0].end, beforeStart);
    EXPECT_LE(*gaps[0].end, afterStart);
    ASSERT_TRUE(registertest::WaitUntil([&] { return events.Count(OperatorEvent::CaptureGap); }));
    const std::string text = *events.TextOf(OperatorEvent::CaptureGap);
    // The event text must carry both bounds in their UTC text form and the length in seconds.
    EXPECT_NE(text.find(platform::UtcTimeText(gaps[0].start)), std::string::npos) << text;
    EXPECT_NE(text.find(platform::UtcTimeText(*gaps[0].end)), std::string::npos) << text;
    EXPECT_NE(text.find("seconds"), std::string::npos) << text;
    bool logged = false;
    // The closing must also be logged at error level, naming the cause.
    for (const auto& line : log.Lines()) {
        logged |= line.level == LOG_ERROR &&
                  line.text.find("capture gap (stopped) closed") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(CaptureGapWriter, AShortGapIsLoggedWithoutAnEvent) {
    // Default options: a pause followed at once by a start is shorter than the report period.
    ASSERT_TRUE(InitFilesQueueThread());
    FilesQueueListeningStarted();
    EventCapture events;
    LogCapture log;
    FilesQueueListeningStopped(CAPTURE_GAP_PAUSED);
    FilesQueueListeningStarted();
    ASSERT_TRUE(
        registertest::WaitUntil([&] { return log.Contains("capture gap (paused) closed"); }));
    // Checked after the log line appears, so the gap was already closed and no event followed it.
    EXPECT_EQ(events.Count(OperatorEvent::CaptureGap), 0u);
}

// A crash leaves nothing else behind to tell of it: its gap is reported
// however short.
TEST_F(CaptureGapWriter, ACrashsGapIsReportedHoweverShort) {
    ASSERT_TRUE(InitFilesQueueThread());
    FilesQueueListeningStarted();
    // Waits for a stamp, so the run ends with a stamp in the register, as a crashed run would
    // leave it.
    ASSERT_TRUE(registertest::WaitUntil([&] { return Stamp() > 0; }));
    FreeFilesQueueThread();  // no stop told: as a crash leaves the register

    LogCapture log;
    EventCapture events;
    // Opening the register at this init finds the crash and opens the gap; the start below closes
    // it.
    ASSERT_TRUE(InitFilesQueueThread());
    FilesQueueListeningStarted();
    ASSERT_TRUE(registertest::WaitUntil([&] { return events.Count(OperatorEvent::CaptureGap); }));
    const auto gaps = StoredGaps();
    ASSERT_EQ(gaps.size(), 1u);
    ASSERT_TRUE(gaps[0].end);
    // Shorter than the report period, yet the event came: a crash is reported regardless of
    // length.
    EXPECT_LT(*gaps[0].end - gaps[0].start,
              std::chrono::milliseconds(CAPTURE_GAP_REPORT_PERIOD).count());
    EXPECT_NE(events.TextOf(OperatorEvent::CaptureGap)->find("crashed"), std::string::npos);
    bool logged = false;
    for (const auto& line : log.Lines()) {
        logged |= line.level == LOG_ERROR &&
                  line.text.find("capture gap (crashed) closed") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(CaptureGapWriter, ARunEndedWithoutAStopOpensAGapAtTheLastCommitNextTime) {
    ASSERT_TRUE(InitFilesQueueThread());
    // The writer's first pass stamps a new register; listening, written
    // after it, keeps the later of the two times.
    const std::int64_t listening = platform::UtcNowMs();
    FilesQueueListeningStarted();
    ASSERT_TRUE(registertest::WaitUntil([&] { return Stamp() >= listening; }));
    RecognizedFilesAppend(Record(u"C:\\in\\a.tif"));
    // Wakes the writer so it commits the appended record now.
    RegisterInbox().Wake();
    ASSERT_TRUE(
        registertest::WaitUntil([&] { return RegisterReader(path_).Count("SourceFiles") == 1; }));
    const std::int64_t afterCommit = platform::UtcNowMs();
    // The commit carries the stamp: the time the queue was found empty.
    ASSERT_TRUE(registertest::WaitUntil([&] { return Stamp() > 0; }));
    const std::int64_t stamp = Stamp();
    EXPECT_LE(stamp, afterCommit);
    FreeFilesQueueThread();  // no stop told: as a crash leaves the register

    LogCapture log;
    // Init alone opens the crash gap, before any start, so the row is open and its cause is
    // already crashed.
    ASSERT_TRUE(InitFilesQueueThread());
    auto gaps = StoredGaps();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].cause, "crashed");
    EXPECT_GE(gaps[0].start, stamp);  // a renewal after the commit may move it on
    EXPECT_LE(gaps[0].start, platform::UtcNowMs());
    EXPECT_FALSE(gaps[0].end);
    // The crash is also logged at that open.
    EXPECT_TRUE(log.Contains("the agent was not stopped in order"));
    FilesQueueListeningStarted();
    // The next start closes the crash gap.
    ASSERT_TRUE(registertest::WaitUntil([&] { return StoredGaps()[0].end.has_value(); }));
}

TEST_F(CaptureGapWriter, RecordsKeptAtTheLastStopDoNotMoveTheCrashGapsStart) {
    ASSERT_TRUE(InitFilesQueueThread());
    FilesQueueListeningStarted();
    RecognizedFilesAppend(Record(u"C:\\in\\a.tif"));
    RegisterInbox().Wake();
    ASSERT_TRUE(registertest::WaitUntil([&] { return Stamp() > 0; }));
    FreeFilesQueueThread();
    // Read after the thread is freed, so this is the last stamp the run left.
    const std::int64_t stamp = Stamp();
    // The next run starts with records to write: the gap still starts at
    // the stamp the last run left, not at that first commit.
    RecognizedFilesAppend(Record(u"C:\\in\\b.tif"));
    ASSERT_TRUE(InitFilesQueueThread());
    ASSERT_TRUE(
        registertest::WaitUntil([&] { return RegisterReader(path_).Count("SourceFiles") == 2; }));
    const auto gaps = StoredGaps();
    ASSERT_EQ(gaps.size(), 1u);
    // Equal, not just later: the first commit of the new run must not move the start.
    EXPECT_EQ(gaps[0].start, stamp);
}

}  // namespace

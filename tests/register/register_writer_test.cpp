#include "register/register_writer.h"

#include "common/config/config.h"
#include "platform/local_time.h"
#include "common/log/operator_events.h"
#include "platform/text.h"
#include "platform/utc_time.h"
#include "register/capture_gaps.h"
#include "register/kept_records.h"
#include "register/pending_records.h"
#include "register/agent_status_board.h"
#include "register/capture_gaps.h"
#include "register/register_db.h"
#include "tests/register/register_test_support.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>

namespace {

using registertest::RegisterReader;
using registertest::WaitUntil;
using testsupport::EventCapture;
using testsupport::LogCapture;
using testsupport::TempDir;

std::unique_ptr<SourceFileRecord> MakeRecord(const std::u16string& source, int results,
                                             std::uint16_t second = 1,
                                             const std::u16string& password = u"") {
    auto record = std::make_unique<SourceFileRecord>();
    record->stCaptureTime =
        platform::LocalDateTime{.year = 2026, .month = 12, .day = 16, .hour = 10, .second = second};
    record->szSourceFile = source;
    record->szPassword = password;
    for (int i = 0; i < results; ++i) {
        record->pDestFiles.push_back({source + u".out" + std::u16string(1, char16_t(u'0' + i))});
    }
    return record;
}

std::uint64_t TicksAt(std::uint16_t second) {
    return platform::LocalDateTimeToTicks(platform::LocalDateTime{
        .year = 2026, .month = 12, .day = 16, .hour = 10, .second = second});
}

class FilesQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every connection from here on can be given a failing disk.
        ASSERT_TRUE(faulttest::RegisterFaultVfs());
        path_ = (dir_.path() / "register.fdb").u16string();
        ASSERT_TRUE(WriteRegString(path_, CONFIG_DATABASE_FILE_PATH));
        RecognizedFilesInit();
        // The operator is told of a failing writer at once here.
        options_.failingPeriod = std::chrono::milliseconds{0};
    }
    void TearDown() override {
        FreeFilesQueueThread();
        RecognizedFilesFree();
        faulttest::ArmFaults({}, faulttest::FaultKind::None, 0);
        DBClose();
    }

    WriterOptions StartBudget(std::chrono::milliseconds budget) const {
        WriterOptions options = options_;
        options.startBudget = budget;
        return options;
    }

    // From now on every write, sync and lock on the register fails, as on a
    // dead disk, until Heal.
    void BreakDisk() {
        faulttest::ArmFaults(platform::Utf16ToUtf8(path_), faulttest::FaultKind::ErrorFromThen, 1);
    }
    static void Heal() { faulttest::ArmFaults({}, faulttest::FaultKind::None, 0); }

    TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
    std::u16string path_;
    WriterOptions options_;
};

TEST_F(FilesQueue, SeveralJobsBeforeOneWakeUpAreWrittenInOnePassInOrder) {
    ASSERT_TRUE(DBOpen(path_));
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\one.tif", 3, 1));
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\two.tif", 0, 2));
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\three.tif", 1, 3, u"pw"));
    LogCapture log;
    EXPECT_TRUE(SaveAllRecordsToFile());
    EXPECT_EQ(log.Count("SaveAllRecordsToFile entry"), 1u);
    EXPECT_EQ(log.Count("DBCommit entry."), 1u);
    EXPECT_TRUE(log.Has("  Source File: C:\\in\\one.tif"));
    EXPECT_TRUE(log.Has("    Destination File: C:\\in\\one.tif.out2"));
    EXPECT_TRUE(RecognizedFilesIsEmpty());

    RegisterReader reader(path_);
    const auto sources = reader.Sources();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].fileName, u"C:\\in\\one.tif");
    EXPECT_EQ(sources[1].fileName, u"C:\\in\\two.tif");
    EXPECT_EQ(sources[2].fileName, u"C:\\in\\three.tif");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sources[i].id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(sources[i].fileDate,
                  static_cast<std::int64_t>(TicksAt(static_cast<std::uint16_t>(i + 1))));
    }
    EXPECT_EQ(DBUnprotectPassword(sources[2].password), u"pw");
    const auto results = reader.Results();
    ASSERT_EQ(results.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].sfId, 1);
        EXPECT_EQ(results[i].fileName,
                  u"C:\\in\\one.tif.out" + std::u16string(1, char16_t(u'0' + i)));
        EXPECT_EQ(results[i].fileDate, static_cast<std::int64_t>(TicksAt(1)));
    }
    EXPECT_EQ(results[3].sfId, 3);
    EXPECT_EQ(results[3].fileDate, static_cast<std::int64_t>(TicksAt(3)));
}

TEST_F(FilesQueue, APassingFailureMidPassLosesAndDuplicatesNothing) {
    ASSERT_TRUE(DBOpen(path_));
    for (int i = 1; i <= 5; ++i) {
        RecognizedFilesAppend(MakeRecord(u"C:\\in\\" + std::u16string(1, char16_t(u'0' + i)), 3,
                                         static_cast<std::uint16_t>(i)));
    }
    // The disk fails as the second result file of the third record is
    // written, and stays failed for the rest of the pass.
    static std::string watched;
    watched = platform::Utf16ToUtf8(path_);
    int inserted = 0;
    sqlite3_update_hook(
        ServiceRegisterWriter().Connection().Handle(),
        [](void* count, int op, const char*, const char* table, sqlite3_int64) {
            if (op == SQLITE_INSERT && std::string_view(table) == "RecognizedFiles" &&
                ++*static_cast<int*>(count) == 8) {
                faulttest::ArmFaults(watched, faulttest::FaultKind::ErrorFromThen, 1);
            }
        },
        &inserted);
    {
        LogCapture log;
        EXPECT_FALSE(SaveAllRecordsToFile());
        EXPECT_TRUE(log.Contains("SaveAllRecordsToFile: DBCommit FAILED!"));
    }
    sqlite3_update_hook(ServiceRegisterWriter().Connection().Handle(), nullptr, nullptr);
    Heal();
    RegisterReader reader(path_);
    EXPECT_EQ(reader.Count("SourceFiles"), 0);
    EXPECT_EQ(reader.Count("RecognizedFiles"), 0);
    EXPECT_FALSE(RecognizedFilesIsEmpty());

    EXPECT_TRUE(SaveAllRecordsToFile());
    const auto sources = reader.Sources();
    ASSERT_EQ(sources.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(sources[i].fileName, u"C:\\in\\" + std::u16string(1, char16_t(u'1' + i)));
        EXPECT_EQ(sources[i].id, static_cast<std::int64_t>(i + 1));
    }
    const auto results = reader.Results();
    ASSERT_EQ(results.size(), 15u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].sfId, static_cast<std::int64_t>(i / 3 + 1)) << i;
    }
}

TEST_F(FilesQueue, ARecordRefusedForGoodIsDroppedWithItsPathsLogged) {
    ASSERT_TRUE(DBOpen(path_));
    // A value longer than the connection takes is refused, however often it
    // is tried.
    sqlite3_limit(ServiceRegisterWriter().Connection().Handle(), SQLITE_LIMIT_LENGTH, 1000);
    const std::u16string bad = u"C:\\in\\bad" + std::u16string(1000, u'x');
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\good", 1, 1));
    RecognizedFilesAppend(MakeRecord(bad, 2, 2, u"do-not-log-me"));
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\later", 1, 3));
    LogCapture log;
    EXPECT_FALSE(SaveAllRecordsToFile());
    EXPECT_TRUE(log.Has("SaveAllRecordsToFile: DBAddSFile FAILED!"));
    // Lines as long as the path are cut at the log's limit.
    EXPECT_TRUE(log.Contains("  Source File: C:\\in\\badxxxx"));
    EXPECT_TRUE(log.Contains("    Destination File: C:\\in\\badxxxx"));
    for (const auto& line : log.Texts()) {
        EXPECT_EQ(line.find("do-not-log-me"), std::string::npos);
    }
    EXPECT_TRUE(SaveAllRecordsToFile());
    RegisterReader reader(path_);
    const auto sources = reader.Sources();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].fileName, u"C:\\in\\good");
    EXPECT_EQ(sources[1].fileName, u"C:\\in\\later");
}

TEST_F(FilesQueue, AWriterHeldOffByAnotherConnectionsLockKeepsItsRecords) {
    ASSERT_TRUE(DBOpen(path_));
    RegisterReader other(path_);
    // Another connection holds the write lock for longer than the busy time-out.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\waits", 2, 1));
    EXPECT_FALSE(SaveAllRecordsToFile());
    EXPECT_FALSE(RecognizedFilesIsEmpty());
    ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(SaveAllRecordsToFile());
    EXPECT_EQ(other.Count("SourceFiles"), 1);
    EXPECT_EQ(other.Count("RecognizedFiles"), 2);
}

TEST_F(FilesQueue, TheThreadWritesOnJobEventsAndDrainsAtStop) {
    ASSERT_TRUE(InitFilesQueueThread(options_));
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\a", 1));
    RegisterInbox().Wake();
    ASSERT_TRUE(WaitUntil([&] { return RegisterReader(path_).Count("SourceFiles") == 1; }));

    // A wake-up with nothing queued begins no transaction.
    {
        LogCapture log;
        RegisterInbox().Wake();
        ASSERT_TRUE(WaitUntil([] { return !RegisterInbox().WakeEvent().IsSet(); }));
        RecognizedFilesAppend(MakeRecord(u"C:\\in\\b", 2));
        RecognizedFilesAppend(MakeRecord(u"C:\\in\\c", 0));
        // No event: only the final pass at stop writes these.
        FreeFilesQueueThread();
        EXPECT_EQ(log.Count("SaveAllRecordsToFile entry"), 1u);
        EXPECT_TRUE(log.Has("DBClose entry."));
    }
    EXPECT_TRUE(RecognizedFilesIsEmpty());
    RegisterReader reader(path_);
    EXPECT_EQ(reader.Count("SourceFiles"), 3);
    EXPECT_EQ(reader.Count("RecognizedFiles"), 3);
}

TEST_F(FilesQueue, ARegisterThatCannotBeOpenedFailsTheStartWithTheReason) {
    std::ofstream(dir_.path() / "a-file") << "x";
    struct Case {
        const char* what;
        std::u16string path;  // empty: no register path at all
    };
    const Case cases[] = {
        {"folder missing", (dir_.path() / "missing" / "r.fdb").u16string()},
        {"a file where its folder should be", (dir_.path() / "a-file" / "r.fdb").u16string()},
        {"no path", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const testsupport::ScopedConfigStore store(dir_.path() / (std::string("store-") + c.what));
        if (!c.path.empty()) {
            ASSERT_TRUE(WriteRegString(c.path, CONFIG_DATABASE_FILE_PATH));
        }
        LogCapture log;
        EventCapture events;
        EXPECT_FALSE(InitFilesQueueThread(StartBudget(std::chrono::milliseconds{600})));
        EXPECT_TRUE(log.Contains("InitFilesQueueThread: the register could not be opened within"));
        EXPECT_EQ(events.Count(OperatorEvent::StartFailed), 1u);
        if (!c.path.empty()) {
            EXPECT_TRUE(log.Contains("FilesQueueThread: Can't open database."));
            EXPECT_EQ(events.Count(OperatorEvent::WriterFailing), 1u);  // once, not per try
        }
    }
}

TEST_F(FilesQueue, ARegisterFolderThatAppearsDuringTheStartIsUsed) {
    const auto folder = dir_.path() / "later";
    const std::u16string path = (folder / "r.fdb").u16string();
    ASSERT_TRUE(WriteRegString(path, CONFIG_DATABASE_FILE_PATH));
    LogCapture log;
    std::thread maker([&] {
        WaitUntil([&] { return log.Contains("FilesQueueThread: Can't open database."); });
        std::filesystem::create_directory(folder);
    });
    const bool started = InitFilesQueueThread(StartBudget(std::chrono::seconds{60}));
    maker.join();
    ASSERT_TRUE(started);
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\a", 1));
    RegisterInbox().Wake();
    EXPECT_TRUE(WaitUntil([&] { return RegisterReader(path).Count("SourceFiles") == 1; }));
    EXPECT_TRUE(log.Has("FilesQueueThread: the register is written again."));
}

// The file at the register path changes under the running writer: what is
// captured afterwards lands in the file at the path, where clients read.
TEST_F(FilesQueue, ARegisterDeletedOrReplacedWhileRunningIsOpenedAgain) {
    struct Case {
        const char* what;
        // False when the system refuses to change a file another holds open.
        std::function<bool(const std::filesystem::path&)> change;
    };
    const Case cases[] = {
        {"deleted",
         [](const std::filesystem::path& p) {
             std::error_code error;  // its write-ahead log and index stay behind
             return std::filesystem::remove(p, error) && !error;
         }},
        {"replaced by another register",
         [](const std::filesystem::path& p) -> bool {
             const auto other = p.string() + ".new";
             {
                 RegisterConnection db;
                 EXPECT_EQ(RegisterOpen(platform::Utf8ToUtf16(other), db), SQLITE_OK);
                 RegisterCreateSchema(db.get());
             }
             std::error_code error;
             std::filesystem::rename(other, p, error);
             return !error;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir_.path() / (std::string(c.what) + ".fdb");
        ASSERT_TRUE(WriteRegString(file.u16string(), CONFIG_DATABASE_FILE_PATH));
        ASSERT_TRUE(InitFilesQueueThread(options_));
        RecognizedFilesAppend(MakeRecord(u"C:\\in\\before", 1));
        RegisterInbox().Wake();
        ASSERT_TRUE(
            WaitUntil([&] { return RegisterReader(file.u16string()).Count("SourceFiles") == 1; }));

        if (!c.change(file)) {
            FreeFilesQueueThread();
            GTEST_SKIP() << "the system keeps an open file from being " << c.what;
        }
        LogCapture log;
        EventCapture events;
        for (int i = 0; i < 5; ++i) {
            RecognizedFilesAppend(
                MakeRecord(u"C:\\in\\after" + std::u16string(1, char16_t(u'0' + i)), 1));
        }
        RegisterInbox().Wake();
        EXPECT_TRUE(WaitUntil([&] { return RecognizedFilesIsEmpty(); }));
        FreeFilesQueueThread();
        RegisterReader reader(file.u16string());
        EXPECT_EQ(reader.Count("SourceFiles"), 5);
        EXPECT_EQ(reader.Count("RecognizedFiles"), 5);
        EXPECT_EQ(events.Count(OperatorEvent::RegisterReplaced), 1u);
        EXPECT_TRUE(log.Contains("is no longer the one the writer holds"));
    }
}

// A restored copy put in place with its write-ahead log: the commits that
// log holds are the copy's last ones, and stay; the log and index the writer
// held for the file before are the ones dropped.
TEST_F(FilesQueue, ARestoredRegisterKeepsTheCommitsOfTheLogThatCameWithIt) {
    ASSERT_TRUE(InitFilesQueueThread(options_));
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\before", 1));
    RegisterInbox().Wake();
    ASSERT_TRUE(WaitUntil([&] { return RegisterReader(path_).Count("SourceFiles") == 1; }));

    // The copy: every commit still in its log, none yet in the file.
    const auto backup = dir_.path() / "backup.fdb";
    const auto restored = dir_.path() / "restored.fdb";
    {
        RegisterConnection db;
        ASSERT_EQ(RegisterOpen(backup.u16string(), db), SQLITE_OK);
        ASSERT_EQ(Exec(db.get(), "PRAGMA wal_autocheckpoint=0;"), SQLITE_OK);
        RegisterCreateSchema(db.get());
        ASSERT_EQ(Exec(db.get(),
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "100) INSERT INTO SourceFiles SELECT i, 'C:\\in\\restored', 1, '' FROM n;"),
                  SQLITE_OK);
        ASSERT_GT(std::filesystem::file_size(backup.string() + "-wal"), 0u);
        std::filesystem::copy_file(backup, restored);
        std::filesystem::copy_file(backup.string() + "-wal", restored.string() + "-wal");
    }
    const std::filesystem::path file(path_);
    std::error_code error;
    std::filesystem::rename(restored, file, error);
    if (!error) {
        std::filesystem::rename(restored.string() + "-wal", file.string() + "-wal", error);
    }
    if (error) {
        FreeFilesQueueThread();
        GTEST_SKIP() << "the system keeps an open register from being replaced";
    }
    // Read by nobody before the writer: the last connection to close would
    // move the log into the file and delete it.
    LogCapture log;
    RegisterInbox().Wake();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("is no longer the one the writer holds"); }));
    for (int i = 0; i < 3; ++i) {
        RecognizedFilesAppend(
            MakeRecord(u"C:\\in\\after" + std::u16string(1, char16_t(u'0' + i)), 1));
    }
    RegisterInbox().Wake();
    EXPECT_TRUE(WaitUntil([&] { return RecognizedFilesIsEmpty(); }));
    FreeFilesQueueThread();

    RegisterReader reader(path_);
    EXPECT_EQ(reader.Count("SourceFiles WHERE SF_FileName = 'C:\\in\\restored'"), 100);
    std::vector<std::int64_t> after;
    reader.Each(
        "SELECT SF_ID FROM SourceFiles WHERE SF_FileName LIKE 'C:\\in\\after%' ORDER BY SF_ID",
        [&](sqlite3_stmt* s) { after.push_back(sqlite3_column_int64(s, 0)); });
    EXPECT_EQ(after, (std::vector<std::int64_t>{101, 102, 103}));
    std::string integrity;
    reader.Each("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
        integrity = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    });
    EXPECT_EQ(integrity, "ok");
}

// A register put in place of the one the writer held shows at once what the
// other showed: a crash right after still opens a gap at the next start, and
// a gap open then stays open. Its document ids go on after the other's.
TEST_F(FilesQueue, ARegisterPutInPlaceShowsTheListeningStateAtOnce) {
    struct Case {
        const char* what;
        bool paused;
    };
    for (const Case c : {Case{"listening", false}, Case{"paused", true}}) {
        SCOPED_TRACE(c.what);
        const auto file = dir_.path() / (std::string(c.what) + ".fdb");
        ASSERT_TRUE(WriteRegString(file.u16string(), CONFIG_DATABASE_FILE_PATH));
        ASSERT_TRUE(InitFilesQueueThread(options_));
        const auto shows = [&](const char* sql) {
            return RegisterReader(file.u16string()).Count(sql) == 1;
        };
        FilesQueueListeningStarted();
        for (int i = 0; i < 2; ++i) {
            RecognizedFilesAppend(
                MakeRecord(u"C:\\in\\before" + std::u16string(1, char16_t(u'0' + i)), 1));
        }
        RegisterInbox().Wake();
        ASSERT_TRUE(WaitUntil([&] { return shows("CaptureStamp WHERE CS_Listening = 1"); }));
        ASSERT_TRUE(
            WaitUntil([&] { return RegisterReader(file.u16string()).Count("SourceFiles") == 2; }));
        if (c.paused) {
            FilesQueueListeningStopped(CAPTURE_GAP_PAUSED);
            ASSERT_TRUE(WaitUntil([&] { return shows("CaptureGaps WHERE CG_End IS NULL"); }));
        }
        std::int64_t stamped = 0;
        sqlite3_exec(RegisterReader(file.u16string()).get(), "SELECT CS_Time FROM CaptureStamp",
                     DBCountCallback, &stamped, nullptr);

        std::error_code error;
        if (!std::filesystem::remove(file, error) || error) {
            FreeFilesQueueThread();
            GTEST_SKIP() << "the system keeps an open register from being deleted";
        }
        // A pass already past its look at the file may still write there:
        // the record follows once the new file is open.
        RegisterInbox().Wake();
        ASSERT_TRUE(
            WaitUntil([&] { return std::filesystem::exists(file) && shows("CaptureStamp"); }));
        RecognizedFilesAppend(MakeRecord(u"C:\\in\\after", 1));
        RegisterInbox().Wake();
        ASSERT_TRUE(
            WaitUntil([&] { return RegisterReader(file.u16string()).Count("SourceFiles") == 1; }));
        FreeFilesQueueThread();  // as a crash would, it says nothing of a stop

        RegisterReader reader(file.u16string());
        std::int64_t id = 0;
        sqlite3_exec(reader.get(), "SELECT SF_ID FROM SourceFiles", DBCountCallback, &id, nullptr);
        EXPECT_EQ(id, 3);
        std::int64_t carried = -1;
        sqlite3_exec(reader.get(), "SELECT CS_Time FROM CaptureStamp WHERE CS_ID = 1",
                     DBCountCallback, &carried, nullptr);
        EXPECT_GE(carried, stamped);
        std::optional<CaptureGap> opened;
        ASSERT_TRUE(CoverageOpenCrashGap(reader.get(), platform::UtcNowMs(), opened));
        if (c.paused) {
            EXPECT_FALSE(opened);
            const auto gaps = UnreconciledCaptureGaps(reader.get());
            ASSERT_EQ(gaps.size(), 1u);
            EXPECT_EQ(gaps[0].cause, CAPTURE_GAP_PAUSED);
            EXPECT_FALSE(gaps[0].endUtcMs);
        } else {
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->cause, CAPTURE_GAP_CRASHED);
            EXPECT_GE(opened->startUtcMs, stamped);
        }
    }
}

TEST_F(FilesQueue, AFailureShorterThanThePeriodIsLoggedButNotReported) {
    options_.failingPeriod = WRITER_FAILING_PERIOD;
    ASSERT_TRUE(InitFilesQueueThread(options_));
    BreakDisk();
    testsupport::LogCapture log;
    EventCapture events;
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\brief", 1));
    RegisterInbox().Wake();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("records could not be written"); }));
    Heal();
    EXPECT_TRUE(WaitUntil([&] { return RegisterReader(path_).Count("SourceFiles") == 1; }));
    EXPECT_EQ(events.Count(OperatorEvent::WriterFailing), 0u);
}

TEST_F(FilesQueue, HeldRecordsAreWrittenOnceTheLockClearsWithoutAnotherJob) {
    ASSERT_TRUE(InitFilesQueueThread(options_));
    BreakDisk();
    EventCapture events;
    for (int i = 0; i < 3; ++i) {
        RecognizedFilesAppend(MakeRecord(u"C:\\in\\" + std::u16string(1, char16_t(u'a' + i)), 1));
    }
    RegisterInbox().Wake();
    ASSERT_TRUE(WaitUntil([&] { return events.Count(OperatorEvent::WriterFailing) == 1; }));
    Heal();
    EXPECT_TRUE(WaitUntil([&] { return RegisterReader(path_).Count("SourceFiles") == 3; }));
    const auto sources = RegisterReader(path_).Sources();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].fileName, u"C:\\in\\a");
    EXPECT_EQ(sources[2].fileName, u"C:\\in\\c");
}

// What cannot be written by the end of the stop's budget is kept beside the
// register and written first at the next start, ahead of newer records.
TEST_F(FilesQueue, RecordsUnwrittenAtStopAreKeptAndWrittenFirstAtTheNextStart) {
    ASSERT_TRUE(InitFilesQueueThread(options_));
    BreakDisk();
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\one", 2, 1, u"pässword"));
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\Счёт", 0, 2));
    {
        EventCapture events;
        FreeFilesQueueThread(std::chrono::milliseconds{300});
        EXPECT_EQ(events.Count(OperatorEvent::RecordsKept), 1u);
    }
    const std::u16string kept = KeptRecordsPath(path_);
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(kept)));
    EXPECT_EQ(testsupport::ReadFileBytes(std::filesystem::path(kept)).find("pässword"),
              std::string::npos);
    Heal();
    EXPECT_EQ(RegisterReader(path_).Count("SourceFiles"), 0);

    RecognizedFilesInit();
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\newer", 0, 3));
    ASSERT_TRUE(InitFilesQueueThread(options_));
    ASSERT_TRUE(WaitUntil([&] { return RegisterReader(path_).Count("SourceFiles") == 3; }));
    // Once written, the file keeps nothing, and its room stays taken.
    EXPECT_TRUE(WaitUntil([&] {
        KeptRecords left;
        return ReadKeptRecords(kept, left) == KeptRecordsRead::None;
    }));
    EXPECT_GE(std::filesystem::file_size(std::filesystem::path(kept)), KEPT_RECORDS_ROOM_MIN);
    const auto sources = RegisterReader(path_).Sources();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].fileName, u"C:\\in\\one");
    EXPECT_EQ(DBUnprotectPassword(sources[0].password), u"pässword");
    EXPECT_EQ(sources[0].fileDate, static_cast<std::int64_t>(TicksAt(1)));
    EXPECT_EQ(sources[1].fileName, u"C:\\in\\Счёт");
    EXPECT_EQ(sources[2].fileName, u"C:\\in\\newer");
    EXPECT_EQ(RegisterReader(path_).Count("RecognizedFiles"), 2);
}

TEST_F(FilesQueue, RecordsThatCannotEvenBeKeptAreEachLoggedWithTheirSource) {
    const auto folder = dir_.path() / "goes";
    std::filesystem::create_directory(folder);
    const std::u16string path = (folder / "r.fdb").u16string();
    ASSERT_TRUE(WriteRegString(path, CONFIG_DATABASE_FILE_PATH));
    ASSERT_TRUE(InitFilesQueueThread(options_));
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (error) {
        FreeFilesQueueThread(std::chrono::milliseconds{0});
        GTEST_SKIP() << "the system keeps the folder of an open file from being removed";
    }
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\lost-1", 1));
    RecognizedFilesAppend(MakeRecord(u"C:\\in\\lost-2", 0));
    LogCapture log;
    FreeFilesQueueThread(std::chrono::milliseconds{0});
    for (const char* source : {"  Source File: C:\\in\\lost-1", "  Source File: C:\\in\\lost-2"}) {
        const auto lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
            return l.text == source && l.level == LOG_ERROR;
        })) << source;
    }
}

TEST_F(FilesQueue, ALongQueueIsCommittedInBoundedBatches) {
    ASSERT_TRUE(DBOpen(path_));
    const int total = 2500;
    for (int i = 0; i < total; ++i) {
        RecognizedFilesAppend(
            MakeRecord(u"C:\\in\\" + platform::Utf8ToUtf16(std::to_string(i)), 0));
    }
    // What another connection sees while the writer is at record 1,500: all
    // but the last batch is already stored, so a crash there loses less
    // than one batch.
    RegisterReader reader(path_);
    struct Watch {
        RegisterReader& reader;
        int inserted = 0;
        std::int64_t seenAt1500 = -1;
    } watch{reader};
    sqlite3_update_hook(
        ServiceRegisterWriter().Connection().Handle(),
        [](void* context, int op, const char*, const char* table, sqlite3_int64) {
            auto& w = *static_cast<Watch*>(context);
            if (op == SQLITE_INSERT && std::string_view(table) == "SourceFiles" &&
                ++w.inserted == 1500) {
                w.seenAt1500 = w.reader.Count("SourceFiles");
            }
        },
        &watch);
    EXPECT_TRUE(SaveAllRecordsToFile());
    sqlite3_update_hook(ServiceRegisterWriter().Connection().Handle(), nullptr, nullptr);
    const std::int64_t seenAt1500 = watch.seenAt1500;
    EXPECT_GE(seenAt1500, 1500 - static_cast<std::int64_t>(FILES_QUEUE_COMMIT_RECORDS));
    EXPECT_EQ(reader.Count("SourceFiles"), total);
}

// Records captured while a pass writes a gap's documents are the next pass's:
// no write failed, so neither the log nor the status says so.
TEST_F(FilesQueue, RecordsArrivingDuringAPassAreNotCountedAsFailed) {
    PublishAgentStarting();
    ASSERT_TRUE(InitFilesQueueThread(options_));
    FilesQueueListeningStarted();
    FilesQueueListeningStopped("paused");
    FilesQueueListeningStarted();
    std::vector<CaptureGap> gaps;
    ASSERT_TRUE(WaitUntil([&] {
        gaps = UnreconciledCaptureGaps(RegisterReader(path_).get());
        return gaps.size() == 1 && gaps[0].endUtcMs;
    }));
    // A job is captured while the writer stores the gap's document.
    std::atomic<bool> captured{false};
    sqlite3_update_hook(
        ServiceRegisterWriter().Connection().Handle(),
        [](void* done, int op, const char*, const char* table, sqlite3_int64) {
            if (op == SQLITE_INSERT && std::string_view(table) == "SourceFiles" &&
                !static_cast<std::atomic<bool>*>(done)->exchange(true)) {
                RecognizedFilesAppend(MakeRecord(u"C:\\in\\arrived", 1));
            }
        },
        &captured);
    LogCapture log;
    platform::Event stop(platform::Event::Reset::Manual);
    EXPECT_EQ(FilesQueueReconcileGap(gaps[0].id, CaptureGapMark{.filesFound = 1},
                                     {{u"C:\\found\\doc.tif", {}}}, stop),
              1u);
    ASSERT_TRUE(WaitUntil([&] { return RegisterReader(path_).Count("SourceFiles") == 2; }));
    FreeFilesQueueThread();  // closes the connection, and its hook, before `captured` goes
    EXPECT_FALSE(log.Contains("records could not be written"));
    EXPECT_FALSE(ReadAgentStatusBoard().writerFailure);
}

// Another connection holds the register's write lock through the stop: the
// stop ends within its budget, not after every statement has waited out the
// busy time-out, and what was queued is kept for the next start.
TEST_F(FilesQueue, AStopWithTheRegisterLockedEndsWithinItsBudget) {
    ASSERT_TRUE(InitFilesQueueThread(options_));
    FilesQueueListeningStarted();
    ASSERT_TRUE(WaitUntil([&] {
        std::int64_t listening = 0;
        sqlite3_exec(RegisterReader(path_).get(), "SELECT CS_Listening FROM CaptureStamp",
                     DBCountCallback, &listening, nullptr);
        return listening == 1;
    }));
    RegisterReader other(path_);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 3; ++i) {
        RecognizedFilesAppend(
            MakeRecord(u"C:\\in\\locked-" + std::u16string(1, char16_t(u'a' + i)), 1));
    }
    FilesQueueListeningStopped(CAPTURE_GAP_STOPPED);  // wakes the writer into the lock
    ASSERT_TRUE(WaitUntil([] { return !RegisterInbox().WakeEvent().IsSet(); }));
    EventCapture events;
    const auto before = std::chrono::steady_clock::now();
    FreeFilesQueueThread(std::chrono::seconds{2});
    const auto took = std::chrono::steady_clock::now() - before;
    // A stop that waits out the busy time-out once past its 2 s budget (the
    // client walks' save) takes 7 s at the least; one held to its budget
    // takes about 2 s, which leaves 5 s for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds{2} + std::chrono::milliseconds{REGISTER_BUSY_TIMEOUT_MS});
    EXPECT_EQ(events.Count(OperatorEvent::RecordsKept), 1u);
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);

    // The next start writes them, and records the stop's gap as a stop.
    RecognizedFilesInit();
    ASSERT_TRUE(InitFilesQueueThread(options_));
    EXPECT_TRUE(WaitUntil([&] { return RegisterReader(path_).Count("SourceFiles") == 3; }));
    FreeFilesQueueThread();
    const auto gaps = UnreconciledCaptureGaps(RegisterReader(path_).get());
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].cause, "stopped in order, gap row not written");
}

// A kept file that cannot be read is set aside under a number of its own,
// reported, and shown in the status; the next one does not overwrite it.
TEST_F(FilesQueue, AnUnreadableKeptFileIsSetAsideReportedAndShown) {
    const std::u16string kept = KeptRecordsPath(path_);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        std::ofstream(std::filesystem::path(kept), std::ios::binary) << "not kept records " << run;
        PublishAgentStarting();
        EventCapture events;
        ASSERT_TRUE(InitFilesQueueThread(options_));
        const std::u16string aside = kept + u".damaged-" + char16_t(u'0' + run);
        EXPECT_EQ(ReadAgentStatusBoard().keptRecordsSetAside, std::vector<std::u16string>{aside});
        EXPECT_EQ(events.Count(OperatorEvent::KeptRecordsSetAside), 1u);
        EXPECT_NE(
            events.TextOf(OperatorEvent::KeptRecordsSetAside)->find(platform::Utf16ToUtf8(aside)),
            std::string::npos);
        FreeFilesQueueThread();
    }
    EXPECT_EQ(testsupport::ReadFileBytes(std::filesystem::path(kept + u".damaged-1")),
              "not kept records 1");
}

TEST(PendingRecords, FifoWithPutBackAtTheHead) {
    RecognizedFilesInit();
    RecognizedFilesAppend(MakeRecord(u"1", 0));
    RecognizedFilesAppend(MakeRecord(u"2", 0));
    RecognizedFilesAppend(MakeRecord(u"3", 0));
    auto first = RecognizedFilesTake();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->szSourceFile, u"1");
    RecognizedFilesPutBack(std::move(first));
    std::u16string order;
    while (auto r = RecognizedFilesTake()) {
        order += r->szSourceFile;
    }
    EXPECT_EQ(order, u"123");
    RecognizedFilesFree();
}

}  // namespace

namespace {

// A register made by an earlier version: the writer opens it, the start goes
// on, and the missing indexes are built afterwards while records captured
// meanwhile are written; a stop during the build loses none of them, and
// the next start builds what is still missing.
TEST_F(FilesQueue, MissingIndexesAreBuiltAfterTheStartAndAStopDuringTheBuildLosesNothing) {
    registertest::MakeRegisterWithoutIndexes(path_, 50'000);
    LogCapture log;
    ASSERT_TRUE(InitFilesQueueThread(options_));
    EXPECT_TRUE(log.Contains("FilesQueueThread: the register lacks 3 of its indexes"));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("RunAfterOpenStep: index "); }));
    for (int i = 0; i < 20; ++i) {
        RecognizedFilesAppend(
            MakeRecord(u"C:\\in\\during-" + platform::Utf8ToUtf16(std::to_string(i)), 1));
        RegisterInbox().Wake();
    }
    FreeFilesQueueThread();
    EXPECT_TRUE(RecognizedFilesIsEmpty());
    RegisterReader reader(path_);
    std::int64_t written = 0;
    sqlite3_exec(reader.get(),
                 "SELECT COUNT(*) FROM SourceFiles WHERE SF_FileName LIKE 'C:\\in\\during-%';",
                 DBCountCallback, &written, nullptr);
    EXPECT_EQ(written, 20);
    EXPECT_FALSE(ReadAgentStatusBoard().indexing);

    // The next start resumes what the stop left; once it is done the status
    // no longer shows it.
    ASSERT_TRUE(InitFilesQueueThread(options_));
    ASSERT_TRUE(WaitUntil([&] { return registertest::IndexCount(path_) == 7; }));
    ASSERT_TRUE(WaitUntil([&] { return !ReadAgentStatusBoard().indexing; }));
    EXPECT_TRUE(log.Contains("FilesQueueThread: the register's "));
}

}  // namespace

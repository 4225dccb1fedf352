#include "register/after_open_steps.h"

#include "platform/sync.h"
#include "register/agent_status_board.h"
#include "register/register_db.h"
#include "register/register_writer.h"
#include "tests/register/register_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using registertest::IndexCount;
using registertest::MakeRegisterWithoutIndexes;
using registertest::RegisterReader;
using testsupport::LogCapture;
using testsupport::TempDir;

// The connection DBOpen opened: the service writer's.
sqlite3* WriterHandle() {
    return ServiceRegisterWriter().Connection().Handle();
}

std::vector<std::string> Names(const std::vector<const AfterOpenStep*>& steps) {
    std::vector<std::string> names;
    for (const auto* step : steps) {
        names.emplace_back(step->name);
    }
    return names;
}

class AfterOpenSteps : public ::testing::Test {
  protected:
    void SetUp() override { path_ = (dir_.path() / "register.fdb").u16string(); }
    void TearDown() override {
        DBClose();
        PublishRegisterIndexing(std::nullopt);
    }

    TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
    std::u16string path_;
};

// The open does none of the work that grows with the register: what is
// missing is listed as steps, in order, and running them builds it.
TEST_F(AfterOpenSteps, AnExistingRegisterOpensAsItIsAndItsMissingIndexesAreSteps) {
    MakeRegisterWithoutIndexes(path_, 500, true);
    LogCapture log;
    ASSERT_TRUE(DBOpen(path_));
    EXPECT_EQ(IndexCount(path_), 3);
    EXPECT_FALSE(log.Contains("RunAfterOpenStep"));
    EXPECT_EQ(Names(PendingAfterOpenSteps(WriterHandle())),
              (std::vector<std::string>{"index SF_FileDate_Index", "index RF_Deleted_SF_ID_Index",
                                        "index SF_FileName_Index", "index RF_FileName_Index"}));

    EXPECT_TRUE(RunAfterOpenStepsNow(WriterHandle()));
    EXPECT_TRUE(PendingAfterOpenSteps(WriterHandle()).empty());
    EXPECT_EQ(IndexCount(path_), 7);
    EXPECT_TRUE(log.Has("RunAfterOpenStep: index SF_FileDate_Index (1 of 4), about 500 rows..."));
    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) {
                                return line.level == LOG_INFO && line.text.ends_with(" ms.") &&
                                       line.text.find(" done in ") != std::string::npos;
                            }),
              4);
    RegisterReader reader(path_);
    std::int64_t found = 0;
    sqlite3_exec(reader.get(),
                 "SELECT COUNT(*) FROM RecognizedFiles INDEXED BY RF_Deleted_SF_ID_Index "
                 "WHERE RF_Deleted = 0 AND SF_ID > 0;",
                 DBCountCallback, &found, nullptr);
    EXPECT_EQ(found, 500);
    // Nothing left, nothing in the status.
    EXPECT_FALSE(ReadAgentStatusBoard().indexing);
}

// A new register has every index from its first open: no step is left.
TEST_F(AfterOpenSteps, ANewRegisterNeedsNone) {
    ASSERT_TRUE(DBOpen(path_));
    EXPECT_TRUE(PendingAfterOpenSteps(WriterHandle()).empty());
    EXPECT_EQ(IndexCount(path_), 7);
}

// A stop from another thread interrupts the statement under way
// (sqlite3_interrupt): nothing of the step stays, the writer's connection
// is usable at once, and the next run does the step whole.
TEST_F(AfterOpenSteps, AnInterruptFromAnotherThreadUndoesTheStepAndTheNextRunResumesIt) {
    MakeRegisterWithoutIndexes(path_, 20'000);
    ASSERT_TRUE(DBOpen(path_));
    const auto pending = PendingAfterOpenSteps(WriterHandle());
    ASSERT_EQ(pending.size(), 3u);

    AfterOpenInterrupt interrupt;
    platform::Event running(platform::Event::Reset::Manual);
    platform::Event interrupted(platform::Event::Reset::Manual);
    std::thread stopper([&] {
        platform::WaitFor(running);
        interrupt.Request();
        interrupted.Set();
    });
    AfterOpenStepOptions options;
    options.interrupt = &interrupt;
    // Holds the step inside its statement until the other thread has asked.
    options.yield = [&] {
        running.Set();
        platform::WaitFor(interrupted);
        return false;
    };
    LogCapture log;
    int rc = SQLITE_OK;
    EXPECT_EQ(RunAfterOpenStep(WriterHandle(), *pending[0], 1, 3, options, &rc),
              AfterOpenStepResult::Interrupted);
    stopper.join();
    EXPECT_EQ(rc, SQLITE_INTERRUPT);
    EXPECT_TRUE(log.Contains("(1 of 3) interrupted after"));
    EXPECT_EQ(sqlite3_get_autocommit(WriterHandle()), 1);
    EXPECT_EQ(PendingAfterOpenSteps(WriterHandle()).size(), 3u);
    // The writer goes on writing on the same connection.
    std::int64_t id = 0;
    ASSERT_TRUE(DBBeginTransaction());
    ASSERT_TRUE(DBAddSFile(u"C:\\in\\after.tif", u"", 1, &id));
    ASSERT_TRUE(DBCommit());
    EXPECT_EQ(id, 20'001);

    // Asked to stop, it refuses further steps without starting them.
    EXPECT_EQ(RunAfterOpenStep(WriterHandle(), *pending[1], 2, 3, options),
              AfterOpenStepResult::Interrupted);
    // The next start: the same steps, done whole.
    DBClose();
    ASSERT_TRUE(DBOpen(path_));
    interrupt.Clear();
    options.yield = nullptr;
    const auto again = PendingAfterOpenSteps(WriterHandle());
    ASSERT_EQ(Names(again), Names(pending));
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(RunAfterOpenStep(WriterHandle(), *again[i], i + 1, again.size(), options),
                  AfterOpenStepResult::Done);
    }
    EXPECT_EQ(IndexCount(path_), 7);
}

// Records waiting past the bound make the step give way; while it runs its
// progress is logged and shown in the status.
TEST_F(AfterOpenSteps, AStepGivesWayWhenAskedAndShowsItsProgress) {
    MakeRegisterWithoutIndexes(path_, 20'000);
    ASSERT_TRUE(DBOpen(path_));
    const auto pending = PendingAfterOpenSteps(WriterHandle());
    ASSERT_FALSE(pending.empty());
    AfterOpenStepOptions options;
    options.logPeriod = std::chrono::milliseconds{0};
    int asked = 0;
    std::optional<RegisterIndexing> shown;
    options.yield = [&] {
        shown = ReadAgentStatusBoard().indexing;
        return ++asked == 3;
    };
    LogCapture log;
    EXPECT_EQ(RunAfterOpenStep(WriterHandle(), *pending[0], 1, 3, options),
              AfterOpenStepResult::Interrupted);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(PendingAfterOpenSteps(WriterHandle()).size(), pending.size());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->step, "index RF_Deleted_SF_ID_Index");
    EXPECT_EQ(shown->number, 1u);
    EXPECT_EQ(shown->count, 3u);
    EXPECT_TRUE(log.Contains("RunAfterOpenStep: index RF_Deleted_SF_ID_Index (1 of 3): about "));
    EXPECT_TRUE(log.Contains("(documents to write)"));
}

// A step that cannot run is logged as an error and left for later; one
// inside an open transaction is not begun.
TEST_F(AfterOpenSteps, AFailedStepIsLoggedAndLeftUndone) {
    MakeRegisterWithoutIndexes(path_, 10);
    ASSERT_TRUE(DBOpen(path_));
    const auto pending = PendingAfterOpenSteps(WriterHandle());
    ASSERT_FALSE(pending.empty());
    ASSERT_TRUE(DBBeginTransaction());
    int rc = SQLITE_OK;
    EXPECT_EQ(RunAfterOpenStep(WriterHandle(), *pending[0], 1, 1, {}, &rc),
              AfterOpenStepResult::Failed);
    EXPECT_EQ(rc, SQLITE_MISUSE);
    ASSERT_TRUE(DBCommit());

    // Another connection holds the write lock past the writer's wait.
    RegisterReader other(path_);
    ASSERT_EQ(Exec(other.get(), "BEGIN IMMEDIATE;"), SQLITE_OK);
    DBSetBusyDeadline(std::chrono::steady_clock::now());
    LogCapture log;
    EXPECT_EQ(RunAfterOpenStep(WriterHandle(), *pending[0], 1, 1, {}, &rc),
              AfterOpenStepResult::Failed);
    DBSetBusyDeadline(std::nullopt);
    EXPECT_EQ(rc & 0xFF, SQLITE_BUSY);
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        return line.level == LOG_ERROR &&
               line.text.find("(1 of 1) failed after") != std::string::npos;
    }));
    ASSERT_EQ(Exec(other.get(), "ROLLBACK;"), SQLITE_OK);
    EXPECT_EQ(PendingAfterOpenSteps(WriterHandle()).size(), pending.size());
}

}  // namespace

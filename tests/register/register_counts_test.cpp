// What the status reports of the register without reading it per request:
// the documents counted once at the open and then kept as the writer adds
// them and the check deletes them, and the clients that walk the register,
// kept in the register across a restart for the kept days.
#include "common/config/config.h"
#include "platform/utc_time.h"
#include "register/agent_status_board.h"
#include "register/client_walks.h"
#include "register/database_clear.h"
#include "register/register_db.h"
#include "register/register_writer.h"
#include "tests/register/register_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using testsupport::TempDir;

class RegisterCounts : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (dir_.path() / "register.fdb").u16string();
        ClearClientWalks();
    }
    void TearDown() override {
        DBClose();
        ClearClientWalks();
    }

    // A committed document whose one result is a file made now, or a path
    // where there is none.
    void AddDocument(const std::string& name, bool resultExists) {
        const auto result = dir_.path() / (name + ".pdf");
        if (resultExists) {
            std::ofstream(result) << name;
        }
        ASSERT_TRUE(DBBeginTransaction());
        std::int64_t id = 0;
        ASSERT_TRUE(
            DBAddSFile(u"C:\\in\\" + std::u16string(name.begin(), name.end()), u"", 1, &id));
        ASSERT_TRUE(DBAddRFile(id, result.u16string(), 2));
        ASSERT_TRUE(DBCommit());
    }

    static std::int64_t InRegister() {
        return ReadAgentStatusBoard().documentsInRegister.value_or(-1);
    }

    TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
    std::u16string path_;
};

TEST_F(RegisterCounts, FollowCommitsRollbacksTheCheckAndAReopen) {
    ASSERT_TRUE(DBOpen(path_));
    AddDocument("a", true);
    AddDocument("b", true);
    DBClose();

    PublishAgentStarting();
    // The open leaves the count to the writer's first pass, after the start.
    ASSERT_TRUE(DBOpen(path_));
    EXPECT_EQ(InRegister(), -1);
    DBCountDocuments();
    EXPECT_EQ(InRegister(), 2);
    EXPECT_EQ(ReadAgentStatusBoard().newestDocumentId, 2);
    EXPECT_EQ(ReadAgentStatusBoard().documentsSinceStart, 0);

    // What is rolled back, whole or to a record's savepoint, is not counted.
    std::int64_t id = 0;
    ASSERT_TRUE(DBBeginTransaction());
    ASSERT_TRUE(DBAddSFile(u"C:\\in\\gone", u"", 1, &id));
    DBRollback();
    ASSERT_TRUE(DBBeginTransaction());
    ASSERT_TRUE(DBAddSFile(u"C:\\in\\kept", u"", 1, &id));
    ASSERT_TRUE(DBSavepoint());
    ASSERT_TRUE(DBAddSFile(u"C:\\in\\undone", u"", 1, &id));
    DBRollbackToSavepoint();
    ASSERT_TRUE(DBCommit());
    EXPECT_EQ(InRegister(), 3);
    EXPECT_EQ(ReadAgentStatusBoard().documentsSinceStart, 1);
    EXPECT_EQ(ReadAgentStatusBoard().newestDocumentId, DBLastDocumentId());

    // The check deletes the document whose result is missing.
    AddDocument("missing", false);
    EXPECT_EQ(InRegister(), 4);
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_DATABASE_CLEAR_MAX_REMOVED_PERCENT, 100));
    ASSERT_TRUE(DatabaseClear(path_));
    EXPECT_EQ(InRegister(), 3);
    EXPECT_EQ(ReadAgentStatusBoard().documentsSinceStart, 2);

    // A restart counts the file again: the same figure.
    DBClose();
    PublishAgentStarting();
    ASSERT_TRUE(DBOpen(path_));
    DBCountDocuments();
    EXPECT_EQ(InRegister(), 3);
    EXPECT_EQ(ReadAgentStatusBoard().documentsSinceStart, 0);
    EXPECT_EQ(registertest::RegisterReader(path_).Sources().size(), 3u);
}

TEST_F(RegisterCounts, ClientWalksOutliveARestartForTheKeptDaysOnly) {
    ASSERT_TRUE(DBOpen(path_));
    sqlite3* db = ServiceRegisterWriter().Connection().Handle();
    NoteClientWalk({10, 0, 0, 7}, 40);
    NoteClientWalk({10, 0, 0, 7}, 12);  // a lower mark asked later keeps the highest
    NoteClientWalk({10, 0, 0, 8}, 3);
    ASSERT_TRUE(SaveClientWalks(db, true));
    // A row heard from past the kept days, as an older run left it.
    const std::int64_t old = platform::UtcNowMs() - (CLIENT_WALKS_KEPT_DAYS + 1) * 86'400'000LL;
    ASSERT_EQ(
        sqlite3_exec(
            db,
            ("INSERT INTO ClientWalks VALUES ('10.0.0.9', " + std::to_string(old) + ", 1)").c_str(),
            nullptr, nullptr, nullptr),
        SQLITE_OK);

    ClearClientWalks();  // the restart
    ASSERT_TRUE(LoadClientWalks(db));
    const auto walks = ClientWalks();
    ASSERT_EQ(walks.size(), 2u);
    for (const ClientWalk& walk : walks) {
        EXPECT_EQ(walk.askedPast, walk.address[3] == 7 ? 40 : 3);
        EXPECT_GT(walk.lastRequestUtcMs, old);
    }
    ASSERT_TRUE(SaveClientWalks(db, true));
    std::int64_t rows = 0;
    sqlite3_exec(db, "SELECT COUNT (*) FROM ClientWalks;", DBCountCallback, &rows, nullptr);
    EXPECT_EQ(rows, 2);  // the old row pruned from the file too

    // Bounded however many addresses come.
    for (std::size_t i = 0; i < CLIENT_WALKS_MAX + 10; ++i) {
        NoteClientWalk({172, 16, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i)},
                       i);
    }
    EXPECT_EQ(ClientWalks().size(), CLIENT_WALKS_MAX);
}

}  // namespace

/*
 * Runs the SQLite helpers against a new in-memory database in each test. The helpers covered are
 * UTF-16 text binding and reading, preparing with and without a log line, a cached statement that
 * retries a failed prepare, and transaction and savepoint control. The fixture opens the database
 * and creates table t before each test body runs. Raw sqlite3 calls beside the helpers read back
 * what was stored, so every check compares a helper's result with what SQLite itself reports.
 */
#include "register/sqlite_toolbox.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::LogCapture;

class SqliteToolbox : public ::testing::Test {
  protected:
    // ":memory:" gives each connection its own database, so no rows carry over from one test to
    // the next. If an ASSERT fails here, gtest skips the test body.
    void SetUp() override {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        db_.reset(raw);
        // k is an INTEGER PRIMARY KEY, so SQLite numbers the rows 1, 2, 3… in insert order, and
        // ORDER BY k reads them back in the order they went in.
        ASSERT_EQ(Exec(db_.get(), u"CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"), SQLITE_OK);
    }

    RegisterConnection db_;
};

// nullopt stands for a NULL column.
using Value = std::optional<std::u16string>;

// NULL must come back as a view with no data, while an empty string comes back as a view with data
// and length 0. The two cases must never merge.
TEST_F(SqliteToolbox, TextGoesInAndComesBackAsUtf16WithNullKeptApart) {
    // The pointer-and-length constructor keeps all three code units, including the embedded NUL.
    // Read as a C string, the literal would stop after 'a'.
    const std::u16string withNul(u"a\0b", 3);
    const std::vector<std::pair<std::u16string_view, Value>> cases = {
        {std::u16string_view(), std::nullopt},  // a view with no data binds NULL
        {u"", u""},
        {u"C:\\in\\Договор 𝄞.tif", u"C:\\in\\Договор 𝄞.tif"},
        {withNul, withNul},  // the length counts, not a terminator
    };
    // One statement serves all four rows. StepAndReset must leave it ready for the next bind and
    // step, or the second insert would fail.
    const RegisterStatement insert = Prepare(db_.get(), "INSERT INTO t (v) VALUES (?);");
    ASSERT_TRUE(insert);
    for (const auto& [text, expected] : cases) {
        ASSERT_EQ(BindText(insert.get(), 1, text), SQLITE_OK);
        // A finished insert must report SQLITE_OK here, not SQLITE_DONE.
        ASSERT_EQ(StepAndReset(insert.get()), SQLITE_OK);
    }
    const RegisterStatement read = Prepare(db_.get(), "SELECT v FROM t ORDER BY k;");
    ASSERT_TRUE(read);
    std::vector<Value> values;
    // The loop ends on SQLITE_DONE or on an error. An error leaves values short, and the
    // comparison below then fails.
    while (sqlite3_step(read.get()) == SQLITE_ROW) {
        const std::u16string_view text = ColumnText(read.get(), 0);
        // A null data pointer is the only sign of a NULL column. The empty-string case yields
        // non-null data of length 0.
        values.push_back(text.data() == nullptr ? Value() : Value(std::u16string(text)));
    }
    std::vector<Value> expected;
    for (const auto& c : cases) {
        expected.push_back(c.second);
    }
    // Comparing whole vectors checks the count and the order as well. A dropped NULL row would
    // shift every later value.
    EXPECT_EQ(values, expected);
}

TEST_F(SqliteToolbox, ACachedStatementIsPreparedOnceAndAFailedPrepareIsTriedAgain) {
    // Table "later" does not exist yet, so the first Get must fail, and the failure must not be
    // kept.
    CachedStatement insert("INSERT INTO later VALUES (1);");
    int rc = SQLITE_OK;
    // On failure Get returns nullptr and puts SQLite's code in rc.
    EXPECT_EQ(insert.Get(db_.get(), rc), nullptr);
    EXPECT_EQ(rc, SQLITE_ERROR) << "no such table yet";

    // With the table in place, the same object must now prepare successfully instead of repeating
    // the earlier failure.
    ASSERT_EQ(Exec(db_.get(), "CREATE TABLE later (n INTEGER);"), SQLITE_OK);
    sqlite3_stmt* first = insert.Get(db_.get(), rc);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rc, SQLITE_OK);
    EXPECT_EQ(StepAndReset(first), SQLITE_OK);
    // A second Get hands back the same pointer, so the statement was prepared only once.
    EXPECT_EQ(insert.Get(db_.get(), rc), first) << "the same statement, reset for reuse";
    EXPECT_EQ(StepAndReset(first), SQLITE_OK);

    const RegisterStatement count = Prepare(db_.get(), "SELECT COUNT(*) FROM later;");
    ASSERT_EQ(sqlite3_step(count.get()), SQLITE_ROW);
    // Two rows show that both StepAndReset calls on the cached statement ran.
    EXPECT_EQ(sqlite3_column_int64(count.get(), 0), 2);
}

TEST_F(SqliteToolbox, AFailedPrepareGivesNoStatementAndOnlyPrepareOrLogLogsIt) {
    LogCapture log;
    int rc = SQLITE_OK;
    // Prepare reports the code through the optional rc pointer, and the statement it returns tests
    // false.
    EXPECT_FALSE(Prepare(db_.get(), "SELECT nothing FROM nowhere;", &rc));
    EXPECT_EQ(rc, SQLITE_ERROR);
    // Plain Prepare writes nothing to the log, even on failure.
    EXPECT_TRUE(log.Texts().empty());

    // PrepareOrLog appends " (Code: N)" to the message and logs at the level given. For example,
    // SQLITE_ERROR (1) becomes "… (Code: 1)" at LOG_TRACE.
    EXPECT_FALSE(PrepareOrLog(db_.get(), "SELECT nothing FROM nowhere;", "Reader: prepare failed!",
                              LOG_TRACE));
    EXPECT_EQ(log.Lines(), (std::vector<testsupport::LogLine>{
                               {SQLITE_ERROR, "Reader: prepare failed! (Code: 1)", LOG_TRACE}}));
    // A text with no statement in it fails too, with SQLite's result 0.
    EXPECT_FALSE(PrepareOrLog(db_.get(), "  -- nothing", "Reader: no statement!"));
    // No level is given here, so only the text is checked.
    EXPECT_TRUE(log.Has("Reader: no statement!"));

    // A successful prepare logs nothing.
    EXPECT_TRUE(PrepareOrLog(db_.get(), "SELECT v FROM t;", "never logged"));
    EXPECT_FALSE(log.Has("never logged"));
    EXPECT_EQ(Exec(db_.get(), "INSERT INTO nowhere VALUES (1);"), SQLITE_ERROR);
}

// What a transaction and a savepoint keep: a savepoint rolled back to stays
// set, so the work before it can still be released and committed.
TEST_F(SqliteToolbox, TransactionsAndSavepointsKeepOnlyWhatTheyShould) {
    sqlite3* db = db_.get();
    // Each call prepares a new statement, so it sees the latest committed state. It returns -1
    // when no row comes back, which keeps "no answer" apart from 0 rows.
    const auto count = [&] {
        const RegisterStatement rows = Prepare(db, "SELECT COUNT(*) FROM t;");
        return sqlite3_step(rows.get()) == SQLITE_ROW ? sqlite3_column_int64(rows.get(), 0) : -1;
    };
    // Rolling back with no transaction open is treated as success, not as an error.
    EXPECT_EQ(RollbackTransaction(db), SQLITE_OK);  // none open: nothing to do

    // Each lock mode must undo the insert on rollback, leaving 0 rows every time.
    for (const auto lock :
         {TransactionLock::Deferred, TransactionLock::Immediate, TransactionLock::Exclusive}) {
        ASSERT_EQ(BeginTransaction(db, lock), SQLITE_OK);
        ASSERT_EQ(Exec(db, "INSERT INTO t (v) VALUES ('undone');"), SQLITE_OK);
        EXPECT_EQ(RollbackTransaction(db), SQLITE_OK);
        EXPECT_EQ(count(), 0);
    }

    ASSERT_EQ(BeginTransaction(db, TransactionLock::Exclusive), SQLITE_OK);
    ASSERT_EQ(Exec(db, "INSERT INTO t (v) VALUES ('before');"), SQLITE_OK);
    ASSERT_EQ(SetSavepoint(db, SavepointName::Removals), SQLITE_OK);
    ASSERT_EQ(Exec(db, "INSERT INTO t (v) VALUES ('after');"), SQLITE_OK);
    // Rolling back to the savepoint undoes only 'after'. The savepoint stays set, so the release
    // below still finds it.
    EXPECT_EQ(RollbackToSavepoint(db, SavepointName::Removals), SQLITE_OK);
    EXPECT_EQ(ReleaseSavepoint(db, SavepointName::Removals), SQLITE_OK);
    EXPECT_EQ(CommitTransaction(db), SQLITE_OK);
    // Only 'before' survives: 1 row.
    EXPECT_EQ(count(), 1);

    // Outside a transaction a savepoint is one; its release commits.
    ASSERT_EQ(SetSavepoint(db, SavepointName::Record), SQLITE_OK);
    ASSERT_EQ(Exec(db, "INSERT INTO t (v) VALUES ('kept');"), SQLITE_OK);
    EXPECT_EQ(ReleaseSavepoint(db, SavepointName::Record), SQLITE_OK);
    // A non-zero autocommit flag shows that no transaction is left open after the release.
    EXPECT_NE(sqlite3_get_autocommit(db), 0);
    // Two rows: 'before' from the committed transaction and 'kept' from the savepoint.
    EXPECT_EQ(count(), 2);
    EXPECT_NE(RollbackToSavepoint(db, SavepointName::Record), SQLITE_OK);  // no longer set
}

}  // namespace

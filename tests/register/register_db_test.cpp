/*
 * Runs the register's DB* write functions against a real SQLite file in a temporary directory. The
 * fixture opens the writer before each test and closes it after, and most tests then check the
 * stored rows through a second, independent RegisterReader connection. The tests pin the stored
 * schema text, the encoding and the journal mode, and how document ids are given after deletes,
 * rollbacks and reopens. They also check that names and protected passwords come back exactly,
 * that the write-ahead log is checkpointed and truncated while readers are active, and that
 * failures are logged and leave the connection reusable. On hosts other than Windows, two more
 * tests check the protection key file's permissions and that the sqlite3 command-line tool can
 * read the file.
 */
#include "register/register_db.h"
#include "register/register_writer.h"
#include "register/capture_gaps.h"

#include "platform/text.h"
#include "tests/register/register_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sqlite3.h>
#include <thread>

namespace {

using registertest::RegisterReader;
using testsupport::LogCapture;
using testsupport::TempDir;

// Each test starts with the writer open on a fresh register.fdb in its own temporary directory.
// TearDown closes the writer, so the next test's DBOpen is a real open and not the "already open"
// case.
class RegisterDb : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (dir_.path() / "register.fdb").u16string();
        // A fatal failure here skips the test body, so no test runs against a writer that did not
        // open.
        ASSERT_TRUE(DBOpen(path_));
    }
    void TearDown() override { DBClose(); }

    // dir_ must stay declared before store_, because store_'s initializer reads dir_.path() and
    // members are built in declaration order.
    TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
    std::u16string path_;
};

// SQLite keeps a CREATE TABLE IF NOT EXISTS without its condition.
std::u16string StoredCreate(std::string sql) {
    // The statement must contain this phrase: otherwise find returns npos and erase throws
    // std::out_of_range.
    const std::string condition = "IF NOT EXISTS ";
    sql.erase(sql.find(condition), condition.size());
    return platform::Utf8ToUtf16(sql);
}

TEST_F(RegisterDb, SchemaIsStoredByteForByte) {
    RegisterReader reader(path_);
    std::vector<std::pair<std::string, std::u16string>> objects;
    reader.Each("SELECT name, sql FROM sqlite_master ORDER BY rowid", [&](sqlite3_stmt* s) {
        objects.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                             registertest::Text16(s, 1));
    });
    // The stored table text keeps this exact run of a space and tabs between clauses, so the
    // comparison is byte for byte.
    const std::u16string sep = u" \t\t\t\t\t\t\t\t\t\t\t\t";
    // The order is creation order, since the query sorts by rowid; comparing whole vectors also
    // pins the count of objects.
    const std::vector<std::pair<std::string, std::u16string>> expected = {
        {"SourceFiles", u"CREATE TABLE SourceFiles" + sep + u"(" + sep +
                            u"SF_ID INTEGER PRIMARY KEY," + sep + u"SF_FileName TEXT," + sep +
                            u"SF_FileDate INTEGER," + sep + u"SF_Password TEXT" + sep + u")"},
        {"RecognizedFiles",
         u"CREATE TABLE RecognizedFiles" + sep + u"(" + sep + u"RF_ID INTEGER PRIMARY KEY," + sep +
             u"SF_ID INTEGER," + sep + u"RF_FileName TEXT," + sep + u"RF_FileDate INTEGER," + sep +
             u"RF_Deleted INTEGER," + sep + u"RF_DeletedDateTime INTEGER" + sep + u")"},
        {"SF_FileDate_Index", u"CREATE INDEX SF_FileDate_Index ON SourceFiles (SF_FileDate)"},
        {"RF_FileDate_Index", u"CREATE INDEX RF_FileDate_Index ON RecognizedFiles (RF_FileDate)"},
        {"RF_Deleted_Index", u"CREATE INDEX RF_Deleted_Index ON RecognizedFiles (RF_Deleted)"},
        {"RF_DeletedDateTime_Index",
         u"CREATE INDEX RF_DeletedDateTime_Index ON RecognizedFiles (RF_DeletedDateTime)"},
        // The look-up indexes follow the four, which stay as they are.
        {"RF_Deleted_SF_ID_Index",
         u"CREATE INDEX RF_Deleted_SF_ID_Index ON RecognizedFiles (RF_Deleted, SF_ID)"},
        {"SF_FileName_Index", u"CREATE INDEX SF_FileName_Index ON SourceFiles (SF_FileName)"},
        {"RF_FileName_Index", u"CREATE INDEX RF_FileName_Index ON RecognizedFiles (RF_FileName)"},
        // The agent's own tables come last; the search core reads none of them.
        {"CaptureGaps", StoredCreate(CAPTURE_GAPS_CREATE_SQL)},
        {"CaptureStamp", StoredCreate(CAPTURE_STAMP_CREATE_SQL)},
        {"DocumentIds", StoredCreate(DOCUMENT_IDS_CREATE_SQL)},
    };
    EXPECT_EQ(objects, expected);
    // SQLite keeps each statement's text as given, less its final semicolon.
    EXPECT_EQ(objects[0].second + u";", RegisterCreateSourceFilesSql());
    // Both table statements must match the text the writer executes, not just an equivalent
    // schema.
    EXPECT_EQ(objects[1].second + u";", RegisterCreateRecognizedFilesSql());

    // Encoding and journal mode belong to the database file, so reading them through another
    // connection shows what the writer set.
    std::string encoding;
    reader.Each("PRAGMA encoding", [&](sqlite3_stmt* s) {
        encoding = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    });
    EXPECT_EQ(encoding, "UTF-16le");
    std::string journal;
    reader.Each("PRAGMA journal_mode", [&](sqlite3_stmt* s) {
        journal = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    });
    EXPECT_EQ(journal, "wal");
}

TEST_F(RegisterDb, KeysStartAtOneAndADocumentIdIsNeverGivenTwice) {
    std::int64_t first = 0;
    ASSERT_TRUE(DBBeginTransaction());
    ASSERT_TRUE(DBAddSFile(u"C:\\in\\a.tif", u"", 1000, &first));
    ASSERT_TRUE(DBAddRFile(first, u"C:\\out\\a.pdf", 1000));
    ASSERT_TRUE(DBAddRFile(first, u"C:\\out\\a.txt", 1000));
    std::int64_t second = 0;
    ASSERT_TRUE(DBAddSFile(u"C:\\in\\b.tif", u"", 2000, &second));
    ASSERT_TRUE(DBCommit());
    // The first id given is 1, and ids rise by one per source row within one transaction.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    {
        RegisterReader reader(path_);
        const auto results = reader.Results();
        ASSERT_EQ(results.size(), 2u);
        for (std::size_t i = 0; i < results.size(); ++i) {
            // Result rows get their own keys, 1 and 2 in insertion order, and all point at source
            // id 1.
            EXPECT_EQ(results[i].id, static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(results[i].sfId, 1);
            EXPECT_EQ(results[i].fileDate, 1000);
            EXPECT_EQ(results[i].deleted, 0);
            EXPECT_EQ(results[i].deletedDateTime, 0);
        }
    }
    // The register check deletes the source rows of removed documents, the
    // largest included; a rolled-back insert and a reopen follow.
    struct Step {
        const char* what;
        const char* sql;  // run on a connection of its own first; none: a reopen
        std::int64_t expected;
    };
    // Each step adds one source row, so the expected id climbs by one per step. Deleting row 2
    // still gives 3, deleting every row gives 4, and compacting gives 5, so the id record survives
    // deletes and VACUUM. A reopen gives 6. A row inserted at 40 moves the next id to 41, above
    // that row.
    const Step steps[] = {
        {"the largest row deleted", "DELETE FROM SourceFiles WHERE SF_ID = 2", 3},
        {"every row deleted", "DELETE FROM SourceFiles", 4},
        {"every row deleted and the file compacted", "DELETE FROM SourceFiles; VACUUM;", 5},
        {"the writer reopened", nullptr, 6},
        {"a row put in past the record", "INSERT INTO SourceFiles VALUES (40, 'x', 1, '')", 41},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.sql != nullptr) {
            RegisterReader reader(path_);
            // The statement runs on a separate connection, so the writer sees it only as another
            // connection's change to the file.
            ASSERT_EQ(sqlite3_exec(reader.get(), step.sql, nullptr, nullptr, nullptr), SQLITE_OK);
        } else {
            DBClose();
            ASSERT_TRUE(DBOpen(path_));
        }
        std::int64_t id = 0;
        ASSERT_TRUE(DBAddSFile(u"C:\\in\\c.tif", u"", 3000, &id));
        EXPECT_EQ(id, step.expected);
        EXPECT_EQ(DBLastDocumentId(), step.expected);
    }
}

// A register the writer first opens with rows in it (made before the record
// of ids, or by hand) goes on above the largest id of either table: result
// rows outlive their removed source rows.
TEST_F(RegisterDb, AnExistingRegisterGoesOnAboveTheLargestIdOfEitherTable) {
    // Traced: an empty file gives 1; a source row 7 gives 8. Source row 3 with result rows naming
    // SF_ID 9 and 12 gives 13, because the highest SF_ID in RecognizedFiles counts although no
    // source row has it.
    struct Case {
        const char* what;
        const char* rows;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"empty", "", 1},
        {"sources only", "INSERT INTO SourceFiles VALUES (7, 'a', 1, '');", 8},
        {"a removed document's results left",
         "INSERT INTO SourceFiles VALUES (3, 'a', 1, '');"
         "INSERT INTO RecognizedFiles VALUES (NULL, 9, 'r', 1, 1, 5);"
         "INSERT INTO RecognizedFiles VALUES (NULL, 12, 'r', 1, 0, 0);",
         13},
    };
    // Each case opens its own file with DBOpen, so the fixture's open register is closed first.
    DBClose();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = (dir_.path() / (std::string(c.what) + ".fdb")).u16string();
        {
            // This connection is built without the writer and closes at the end of the block,
            // before DBOpen opens the same file.
            RegisterConnection db;
            ASSERT_EQ(RegisterOpen(file, db), SQLITE_OK);
            RegisterCreateSchema(db.get());
            ASSERT_EQ(sqlite3_exec(db.get(), c.rows, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        ASSERT_TRUE(DBOpen(file));
        std::int64_t id = 0;
        ASSERT_TRUE(DBAddSFile(u"C:\\in\\new.tif", u"", 1, &id));
        EXPECT_EQ(id, c.expected);
        DBClose();
    }
}

TEST_F(RegisterDb, NamesAreStoredExactly) {
    // The names hold quotes, a semicolon and SQL text, Cyrillic letters and a UNC prefix. The
    // third is 3 units of "C:\" plus 2,044, which makes 2,047.
    const std::u16string names[] = {
        u"C:\\Scan\\O'Brien's \"report\", final; DROP TABLE SourceFiles;--.pdf",
        u"\\\\server\\Сканы\\Отчёт №5.pdf", u"C:\\" + std::u16string(2044, u'n'),  // 2,047 units
    };
    ASSERT_EQ(names[2].size(), 2047u);
    for (const auto& name : names) {
        std::int64_t id = 0;
        ASSERT_TRUE(DBAddSFile(name, u"", 1, &id));
        ASSERT_TRUE(DBAddRFile(id, name + u".txt", 1));
    }
    RegisterReader reader(path_);
    const auto sources = reader.Sources();
    const auto results = reader.Results();
    ASSERT_EQ(sources.size(), 3u);
    ASSERT_EQ(results.size(), 3u);
    // Rows are paired with names by index, so the check relies on the reader returning rows in
    // insertion order.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sources[i].fileName, names[i]);
        EXPECT_EQ(results[i].fileName, names[i] + u".txt");
    }
}

TEST_F(RegisterDb, PasswordsAreStoredProtectedAndReadBack) {
    const std::u16string passwords[] = {u"secret", u"пароль с пробелом", u"p@ss'word\"",
                                        std::u16string(2047, u'z')};
    for (const auto& password : passwords) {
        std::int64_t id = 0;
        ASSERT_TRUE(DBAddSFile(u"C:\\in\\x.pdf", password, 1, &id));
    }
    std::int64_t none = 0;
    ASSERT_TRUE(DBAddSFile(u"C:\\in\\open.pdf", u"", 1, &none));

    RegisterReader reader(path_);
    const auto rows = reader.Sources();
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The stored column never holds the plain password, yet unprotecting it gives back the
        // exact original.
        EXPECT_NE(rows[i].password, passwords[i]);
        EXPECT_EQ(DBUnprotectPassword(rows[i].password), passwords[i]);
    }
    // Protection is salted: the same password is stored differently each time.
    EXPECT_NE(*DBProtectPassword(u"secret"), *DBProtectPassword(u"secret"));
    // An empty password is stored empty, not protected, and unprotecting an empty value also gives
    // an empty value.
    EXPECT_EQ(rows[4].password, u"");
    EXPECT_EQ(DBUnprotectPassword(u""), u"");
}

TEST(RegisterPasswords, AValueNotInProtectedFormReadsBackUnchanged) {
    const std::u16string plain[] = {
        u"hunter2",   // not Base64 (length)
        u"QUJDRA==",  // Base64, but not protected on this host
        u"пароль",    // not ASCII
        u"QUJDRA=",   // broken padding
    };
    for (const auto& value : plain) {
        // A value that is not in protected form is returned as it is, so plain values already in a
        // register still read back.
        EXPECT_EQ(DBUnprotectPassword(value), value);
    }
    // An altered protected value is still in protected form: it is never
    // taken for the password itself.
    std::u16string stored = *DBProtectPassword(u"secret");
    // Swapping the middle character between 'A' and 'B' always changes it, whatever it was before.
    stored[stored.size() / 2] = stored[stored.size() / 2] == u'A' ? u'B' : u'A';
    // The altered value yields nullopt: it is neither decrypted to something else nor returned as
    // plain text.
    EXPECT_EQ(DBUnprotectPassword(stored), std::nullopt);
}

TEST_F(RegisterDb, AnExistingRegisterIsOpenedUnchanged) {
    std::int64_t id = 0;
    ASSERT_TRUE(DBAddSFile(u"C:\\keep.pdf", u"", 5, &id));
    EXPECT_TRUE(DBOpen(path_));  // already open: nothing runs
    DBClose();
    LogCapture log;
    ASSERT_TRUE(DBOpen(path_));
    RegisterReader reader(path_);
    EXPECT_EQ(reader.Count("SourceFiles"), 1);
    // 12 schema objects: two tables, seven indexes and the three agent tables, as in the schema
    // test's list. A reopen adds none.
    EXPECT_EQ(reader.Count("sqlite_master"), 12);
    for (const auto& line : log.Texts()) {
        EXPECT_EQ(line.find("FAILED"), std::string::npos) << line;
    }
    // It had its look-up indexes already: nothing to index, nothing said.
    EXPECT_FALSE(log.Contains("indexed"));
}

TEST_F(RegisterDb, TheWriterStoresEveryCommitBeforeItCounts) {
    // FULL (2), whatever the library's default for WAL files.
    const auto pragma = [](const char* sql) {
        std::int64_t value = -1;
        sqlite3_exec(ServiceRegisterWriter().Connection().Handle(), sql, DBCountCallback, &value,
                     nullptr);
        return value;
    };
    EXPECT_EQ(pragma("PRAGMA synchronous;"), 2);
    // 4,194,304 bytes is 4 MiB, the size the log file is cut back to after a checkpoint.
    EXPECT_EQ(pragma("PRAGMA journal_size_limit;"), 4194304);
}

TEST_F(RegisterDb, TheWriteAheadLogIsTruncatedOnceNoReaderNeedsIt) {
    const auto wal = std::filesystem::path(path_ + u"-wal");
    const auto addDocuments = [&] {
        ASSERT_TRUE(DBBeginTransaction());
        for (int i = 0; i < 200; ++i) {
            std::int64_t id = 0;
            ASSERT_TRUE(DBAddSFile(u"C:\\in\\a.tif", u"", 5, &id));
            ASSERT_TRUE(DBAddRFile(id, u"C:\\out\\a.pdf", 5));
        }
        ASSERT_TRUE(DBCommit());
    };
    // With nothing written, no checkpoint runs even when the interval is zero.
    EXPECT_FALSE(DBCheckpointIfDue(std::chrono::milliseconds(0)));  // nothing written yet
    addDocuments();
    // An hour has not passed since the last checkpoint, so none is due and the log keeps its
    // content.
    EXPECT_FALSE(DBCheckpointIfDue(std::chrono::hours(1)));  // not due
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    {
        // A reader in the middle of a read holds the log: the writer does not
        // wait for it, and the log stays until a later try.
        RegisterReader reader(path_);
        // A statement stepped once but not finished keeps the reader's snapshot open, which pins
        // the log.
        const RegisterStatement reading = Prepare(reader.get(), "SELECT SF_ID FROM SourceFiles;");
        ASSERT_EQ(sqlite3_step(reading.get()), SQLITE_ROW);
        addDocuments();
        EXPECT_FALSE(DBCheckpointIfDue(std::chrono::milliseconds(0)));
        EXPECT_GT(std::filesystem::file_size(wal), 0u);
    }
    // Once the reader's block has ended, the next try checkpoints and truncates the log to zero
    // bytes.
    EXPECT_TRUE(DBCheckpointIfDue(std::chrono::milliseconds(0)));
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    RegisterReader reader(path_);
    // Two batches of 200 documents each make 400 source rows.
    EXPECT_EQ(reader.Count("SourceFiles"), 400);
}

TEST_F(RegisterDb, TheWriteAheadLogStaysBoundedWhileReadersKeepReading) {
    // Clients reading without pause, each read short but one always under
    // way, never let the log be reset between two reads: the writer has to
    // make room for the reset itself, or the log grows for as long as the
    // burst lasts.
    const auto wal = std::filesystem::path(path_ + u"-wal");
    std::atomic<bool> done = false;
    std::atomic<long> reads = 0;
    const auto client = [&] {
        RegisterReader reader(path_);
        while (!done) {
            Exec(reader.get(), "BEGIN;");
            reader.Count("SourceFiles");
            // The client's work on what it read, inside its transaction.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            Exec(reader.get(), "COMMIT;");
            ++reads;
        }
    };
    std::thread first(client);
    // The 7 ms stagger is about half of each client's 15 ms read, so the two reads overlap and one
    // is nearly always under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
    std::thread second(client);
    const std::u16string name = u"C:\\in\\" + std::u16string(200, u'n') + u".tif";
    std::uintmax_t largest = 0;
    // 1,000 batches of 20 documents each give the 20,000 rows checked at the end.
    for (int batch = 0; batch < 1000; ++batch) {
        ASSERT_TRUE(DBBeginTransaction());
        for (int job = 0; job < 20; ++job) {
            std::int64_t id = 0;
            ASSERT_TRUE(DBAddSFile(name, u"", 5, &id));
            ASSERT_TRUE(DBAddRFile(id, name + u".pdf", 5));
        }
        ASSERT_TRUE(DBCommit());
        // The call passes no interval, so it uses the writer's default due interval. The log size
        // is sampled after every batch.
        DBCheckpointIfDue();
        largest = std::max(largest, std::filesystem::file_size(wal));
    }
    // The clients stop only once the writes are done, and they are joined before their read count
    // is checked.
    done = true;
    first.join();
    second.join();
    EXPECT_GT(reads, 0);
    // The log must stay under 64 MiB across the whole burst.
    EXPECT_LT(largest, 64u << 20) << "largest write-ahead log: " << largest;
    RegisterReader reader(path_);
    EXPECT_EQ(reader.Count("SourceFiles"), 20000);
}

TEST_F(RegisterDb, FailuresAreLoggedAndLeaveTheConnectionUsable) {
    DBClose();
    {
        LogCapture log;
        std::int64_t id = 0;
        EXPECT_FALSE(DBAddSFile(u"C:\\x.pdf", u"", 1, &id));  // closed
        // On a closed writer only the two entry lines are logged and no failure line, so the call
        // fails before reaching SQLite.
        EXPECT_EQ(log.Texts(),
                  (std::vector<std::string>{"DBAddSFile entry.", "DBAddFileCore entry."}));
        EXPECT_FALSE(DBBeginTransaction());
    }
    {
        LogCapture log;
        const auto missing = (dir_.path() / "no-such-folder" / "r.fdb").u16string();
        EXPECT_FALSE(DBOpen(missing));
        // Code 14 is SQLITE_CANTOPEN: a missing folder is not created.
        EXPECT_TRUE(log.Has("DBOpen: sqlite3_open16 failed! (Code: 14)"));
    }
    ASSERT_TRUE(DBOpen(path_));
    {
        // Another connection holds the write lock; the writer waits no more.
        RegisterReader other(path_);
        // BEGIN IMMEDIATE takes the write lock on the other connection, so the writer's insert
        // cannot proceed.
        ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // A deadline of now makes the writer give up at once instead of waiting on the lock.
        DBSetBusyDeadline(std::chrono::steady_clock::now());
        LogCapture log;
        std::int64_t id = 0;
        EXPECT_FALSE(DBAddSFile(u"C:\\x.pdf", u"", 1, &id));
        EXPECT_TRUE(log.Has("DBAddFileCore: sqlite3_step FAILED! (Code: 5)"));
        EXPECT_EQ(DBLastError(), SQLITE_BUSY);
        // SQLITE_BUSY counts as a passing failure, one that a later try may clear.
        EXPECT_TRUE(DBIsPassingFailure(DBLastError()));
        // The deadline is reset so that later calls wait on locks as usual.
        DBSetBusyDeadline(std::nullopt);
    }
    std::int64_t id = 0;
    EXPECT_TRUE(DBAddSFile(u"C:\\x.pdf", u"", 1, &id));
    // The failed inserts took no id: the first successful insert still gets 1.
    EXPECT_EQ(id, 1);
}

TEST(RegisterCount, CallbackReadsTheFirstValueAsASigned64BitNumber) {
    struct Case {
        const char* value;  // null: SQL NULL
        std::int64_t expected;
    };
    // Traced: leading spaces and a sign are accepted, and digits before other text are kept
    // ("12abc" gives 12). Text with no digits gives 0, and the largest 64-bit value is read
    // exactly. A NULL value leaves the target at 99.
    const Case cases[] = {
        {"42", 42},    {"  -17", -17}, {"+8", 8},
        {"12abc", 12}, {"abc", 0},     {"9223372036854775807", INT64_MAX},
        {nullptr, 99},
    };
    for (const auto& c : cases) {
        std::int64_t target = 99;
        char* values[] = {const_cast<char*>(c.value)};
        char* names[] = {const_cast<char*>("COUNT(*)")};
        // A return of 0 lets sqlite3_exec go on to later rows.
        EXPECT_EQ(DBCountCallback(&target, 1, values, names), 0);
        EXPECT_EQ(target, c.expected) << (c.value ? c.value : "NULL");
    }
    std::int64_t untouched = 7;
    // With no columns, the callback leaves the target untouched.
    EXPECT_EQ(DBCountCallback(&untouched, 0, nullptr, nullptr), 0);
    EXPECT_EQ(untouched, 7);
}

#ifndef _WIN32
TEST_F(RegisterDb, TheMachineKeyIsPrivateAndAKeyOthersCanReadIsMadePrivateBeforeUse) {
    // The machine key is made under the scoped store's appdata folder the first time a password is
    // protected.
    const auto key = dir_.path() / "store" / "appdata" / "Quorvane ABBYY Recognition Server" /
                     "agent-protection.key";
    ASSERT_TRUE(DBProtectPassword(u"secret").has_value());
    ASSERT_TRUE(std::filesystem::exists(key));
    const auto perms = std::filesystem::status(key).permissions();
    // No group or other permission bits may be set on the key file.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    // A key file of another place that others may read is never used as it is.
    const auto shared = dir_.path() / "shared.key";
    {
        std::FILE* f = std::fopen(shared.c_str(), "w");
        std::fputs("0123456789abcdef0123456789abcdef", f);
        std::fclose(f);
    }
    // The key file is made readable by others before the environment variable points protection at
    // it.
    std::filesystem::permissions(shared, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    setenv("QUORVANE_KEY_FILE", shared.c_str(), 1);
    LogCapture log;
    EXPECT_TRUE(DBProtectPassword(u"secret").has_value());
    unsetenv("QUORVANE_KEY_FILE");
    // Using that key removed every group and other permission bit before protecting, and the log
    // line records this.
    EXPECT_EQ(std::filesystem::status(shared).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    EXPECT_TRUE(log.Has("DBProtectPassword: the protection key " + shared.string() +
                        " could be read by others; only its owner may read it now."));
}

TEST_F(RegisterDb, TheCommandLineToolReadsSchemaAndText) {
    std::int64_t id = 0;
    ASSERT_TRUE(DBAddSFile(u"C:\\Сканы\\O'Brien.pdf", u"", 1, &id));
    DBClose();
    // Runs the system sqlite3 tool on the closed file with a dot-command and a query as its
    // arguments.
    const auto result = testsupport::RunProcess(
        "/usr/bin/sqlite3",
        {path_, u".schema SourceFiles", u"SELECT SF_FileName FROM SourceFiles;"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("CREATE TABLE SourceFiles"), std::string::npos) << result.output;
    // The Cyrillic name, stored as UTF-16le, comes back from the tool as the same text in UTF-8.
    EXPECT_NE(result.output.find(platform::Utf16ToUtf8(u"C:\\Сканы\\O'Brien.pdf")),
              std::string::npos)
        << result.output;
}
#endif

}  // namespace

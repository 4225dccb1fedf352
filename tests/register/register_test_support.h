// Reading a register file back in tests, and waiting on a condition.
#pragma once

#include "register/register_db.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace registertest {

struct SourceRow {
    std::int64_t id;
    std::u16string fileName;
    std::int64_t fileDate;
    std::u16string password;
};

struct ResultRow {
    std::int64_t id;
    std::int64_t sfId;
    std::u16string fileName;
    std::int64_t fileDate;
    std::int64_t deleted;
    std::int64_t deletedDateTime;
};

inline std::u16string Text16(sqlite3_stmt* s, int column) {
    return std::u16string(ColumnText(s, column));
}

// A reading connection of its own, like a client's.
class RegisterReader {
  public:
    // A constructor cannot use ASSERT_*, so a failed open is only recorded and the test goes on
    // with whatever db_ holds.
    explicit RegisterReader(std::u16string_view path) {
        EXPECT_EQ(RegisterOpen(path, db_), SQLITE_OK);
    }

    std::vector<SourceRow> Sources() {
        std::vector<SourceRow> rows;
        // The lambda reads columns by position, so its indexes must follow the order of the SELECT
        // list.
        Each("SELECT SF_ID, SF_FileName, SF_FileDate, SF_Password FROM SourceFiles ORDER BY SF_ID",
             [&](sqlite3_stmt* s) {
                 rows.push_back({sqlite3_column_int64(s, 0), Text16(s, 1),
                                 sqlite3_column_int64(s, 2), Text16(s, 3)});
             });
        return rows;
    }

    std::vector<ResultRow> Results() {
        std::vector<ResultRow> rows;
        Each(
            "SELECT RF_ID, SF_ID, RF_FileName, RF_FileDate, RF_Deleted, RF_DeletedDateTime "
            "FROM RecognizedFiles ORDER BY RF_ID",
            [&](sqlite3_stmt* s) {
                rows.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                                Text16(s, 2), sqlite3_column_int64(s, 3),
                                sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5)});
            });
        return rows;
    }

    std::int64_t Count(const char* table) {
        // n stays -1 unless DBCountCallback sets it, which tells a failed query apart from an
        // empty table's 0.
        std::int64_t n = -1;
        // The table name is pasted in verbatim, so callers can append a WHERE clause to it.
        const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
        sqlite3_exec(db_.get(), sql.c_str(), DBCountCallback, &n, nullptr);
        return n;
    }

    void Each(const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        const RegisterStatement s = Prepare(db_.get(), sql);
        // ASSERT_TRUE returns from Each only: the caller continues and simply gets no rows.
        ASSERT_TRUE(s) << sql;
        // The loop ends on the first result other than SQLITE_ROW, so an error looks the same as
        // the end of the rows.
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            row(s.get());
        }
    }

    // The handle belongs to this reader and is valid only while the reader lives.
    sqlite3* get() const { return db_.get(); }

  private:
    RegisterConnection db_;
};

using testsupport::WaitUntil;

// The look-up indexes a register made by an earlier version lacks.
inline constexpr const char* kLookupIndexes[] = {"RF_Deleted_SF_ID_Index", "SF_FileName_Index",
                                                 "RF_FileName_Index"};

// A register as an earlier version left it: `documents` documents of one
// result each, and none of the look-up indexes (nor, when asked, the first
// of the four every register has).
inline void MakeRegisterWithoutIndexes(const std::u16string& path, int documents,
                                       bool withoutFileDateIndex = false) {
    RegisterConnection db;
    ASSERT_EQ(RegisterOpen(path, db), SQLITE_OK);
    RegisterCreateSchema(db.get());
    // Each DROP INDEX must succeed, so every name listed has to be an index that
    // RegisterCreateSchema makes.
    for (const char* name : kLookupIndexes) {
        ASSERT_EQ(Exec(db.get(), (std::string("DROP INDEX ") + name + ";").c_str()), SQLITE_OK);
    }
    if (withoutFileDateIndex) {
        ASSERT_EQ(Exec(db.get(), "DROP INDEX SF_FileDate_Index;"), SQLITE_OK);
    }
    // The recursive CTE numbers documents from 1 to n, giving SF_ID i, file date i and an empty
    // password. Each source then gets one result whose NULL id is assigned on insert. For
    // documents=3 that is doc-1..doc-3 and r-1..r-3. The base SELECT 1 always runs, so documents=0
    // still yields one document.
    const std::string rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(documents) +
        ") INSERT INTO SourceFiles SELECT i, 'C:\\in\\doc-' || i || '.tif', i, '' FROM n;"
        "INSERT INTO RecognizedFiles SELECT NULL, SF_ID, 'C:\\out\\r-' || SF_ID || '.pdf', "
        "SF_FileDate, 0, 0 FROM SourceFiles;";
    ASSERT_EQ(Exec(db.get(), rows.c_str()), SQLITE_OK);
}

// How many indexes the register holds.
inline std::int64_t IndexCount(const std::u16string& path) {
    // Counts through a connection of its own; the result is -1 if the count is never delivered.
    RegisterReader reader(path);
    std::int64_t n = -1;
    sqlite3_exec(reader.get(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index';",
                 DBCountCallback, &n, nullptr);
    return n;
}

}  // namespace registertest

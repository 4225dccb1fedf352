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
    explicit RegisterReader(std::u16string_view path) {
        EXPECT_EQ(RegisterOpen(path, db_), SQLITE_OK);
    }

    std::vector<SourceRow> Sources() {
        std::vector<SourceRow> rows;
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
        std::int64_t n = -1;
        const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
        sqlite3_exec(db_.get(), sql.c_str(), DBCountCallback, &n, nullptr);
        return n;
    }

    void Each(const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        const RegisterStatement s = Prepare(db_.get(), sql);
        ASSERT_TRUE(s) << sql;
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            row(s.get());
        }
    }

    sqlite3* get() const { return db_.get(); }

  private:
    RegisterConnection db_;
};

using testsupport::WaitUntil;

}  // namespace registertest

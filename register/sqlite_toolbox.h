// The SQLite idioms of every connection to the register (the writer, the
// check and each access-server client): owning handles, statements that
// return no rows, prepare-or-log, statements prepared once per connection,
// and UTF-16 text in and out. Only PrepareOrLog logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/log/log.h"

struct sqlite3;
struct sqlite3_stmt;

struct RegisterCloser {
    void operator()(sqlite3* db) const;
};
// A connection to the register file, closed with its owner. Its statements
// must be finalized first: declare them after it.
using RegisterConnection = std::unique_ptr<sqlite3, RegisterCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const;
};
using RegisterStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Runs SQL that returns no rows (sqlite3_exec without a callback); the
// SQLite result.
int Exec(sqlite3* db, const char* sql);
int Exec(sqlite3* db, std::u16string_view sql);

// Prepares the first statement of the SQL text (sqlite3_prepare_v2); empty
// when the prepare failed or the text held no statement. `result`, when
// given, receives SQLite's result.
RegisterStatement Prepare(sqlite3* db, std::string_view sql, int* result = nullptr);
// The same, logging `failure` with SQLite's result at `level` when no
// statement comes of it.
RegisterStatement PrepareOrLog(sqlite3* db, std::string_view sql, const char* failure,
                               std::uint32_t level = LOG_ERROR);

// Steps a statement that returns no rows and resets it for its next use:
// SQLITE_OK once it is done, otherwise the step's result.
int StepAndReset(sqlite3_stmt* statement);

// Transactions on a register connection, written one way: these and
// InTransaction. Each returns SQLite's result.
enum class TransactionLock {
    Deferred,   // the lock is taken by the first read or write
    Immediate,  // the write lock at once
    Exclusive,  // the write lock at once, and readers of a rollback journal kept out
};
int BeginTransaction(sqlite3* db, TransactionLock lock);
int CommitTransaction(sqlite3* db);
// Rolls back the transaction open on `db`; SQLITE_OK when none was open.
int RollbackTransaction(sqlite3* db);

// The savepoints the register's code sets; their names are part of the
// code, never of the data.
enum class SavepointName {
    Record,    // one record of the writer
    Removals,  // the check's marks and deletes, taken back when withheld
};
// The SQL that sets, releases or rolls back to a savepoint, for a statement
// kept prepared (CachedStatement).
const char* SavepointSql(SavepointName name);
const char* ReleaseSavepointSql(SavepointName name);
int SetSavepoint(sqlite3* db, SavepointName name);
int ReleaseSavepoint(sqlite3* db, SavepointName name);
// Undoes what was done since the savepoint, which stays set.
int RollbackToSavepoint(sqlite3* db, SavepointName name);

// Runs `body` in a write transaction of its own; false, with nothing kept,
// when the transaction could not begin, `body` returned false or the commit
// failed.
bool InTransaction(sqlite3* db, const std::function<bool()>& body);

// Binds UTF-16 text to parameter `index` without a copy: the text must stay
// until the statement is reset or its bindings are cleared. A view whose
// data() is null binds NULL.
int BindText(sqlite3_stmt* statement, int index, std::u16string_view text);

// Column `column` of the current row as UTF-16, valid until the statement
// is stepped, reset or finalized. A NULL value (or one SQLite could not
// convert for want of memory) gives a view whose data() is null; an empty
// text gives an empty view that is not null.
std::u16string_view ColumnText(sqlite3_stmt* statement, int column);

// A statement of one connection, prepared on its first use and kept for the
// connection's life: each use binds, steps and resets it, so its SQL is
// parsed once. Declare it after the connection it is used on.
class CachedStatement {
  public:
    explicit CachedStatement(const char* sql) : sql_(sql) {}

    // The statement, prepared now when this is its first use; null, with
    // SQLite's result in `result`, when the prepare failed (the next use
    // tries again).
    sqlite3_stmt* Get(sqlite3* db, int& result);

  private:
    const char* sql_;
    RegisterStatement statement_;
};

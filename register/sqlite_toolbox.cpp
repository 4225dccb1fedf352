/*
 * Thin wrappers over the SQLite C API. The deleters close and finalize handles, Prepare and
 * CachedStatement hand back owned statements, and the transaction and savepoint helpers run fixed
 * SQL through Exec. Text crosses as UTF-16 through SQLite's 16-bit bind and column calls, while
 * SQL to prepare stays UTF-8. InTransaction chains BeginTransaction, CommitTransaction and
 * RollbackTransaction in the order a write needs.
 */
#include "register/sqlite_toolbox.h"

#include "platform/text.h"

#include <sqlite3.h>
#include <string>

void RegisterCloser::operator()(sqlite3* db) const {
    sqlite3_close(db);
}

void StatementFinalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

int Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

int Exec(sqlite3* db, std::u16string_view sql) {
    // The converted UTF-8 string is a temporary that lives to the end of the full expression, so
    // its c_str() stays valid for the whole sqlite3_exec call.
    return Exec(db, platform::Utf16ToUtf8(sql).c_str());
}

RegisterStatement Prepare(sqlite3* db, std::string_view sql, int* result) {
    sqlite3_stmt* raw = nullptr;
    // Passing the byte length lets a view that is not null-terminated be prepared.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    RegisterStatement statement(raw);
    // On failure the handle is dropped so callers only test for emptiness; text holding only
    // whitespace or comments also gives an empty statement, with SQLITE_OK.
    if (rc != SQLITE_OK) {
        statement.reset();
    }
    if (result != nullptr) {
        *result = rc;
    }
    return statement;
}

RegisterStatement PrepareOrLog(sqlite3* db, std::string_view sql, const char* failure,
                               std::uint32_t level) {
    int rc = SQLITE_OK;
    RegisterStatement statement = Prepare(db, sql, &rc);
    // In the no-statement case rc is SQLITE_OK (0), and that zero is what gets logged.
    if (!statement) {
        LogMessage(static_cast<std::uint32_t>(rc), failure, level);
    }
    return statement;
}

int StepAndReset(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    // The reset follows any step result, so the statement can be stepped again at its next use;
    // the bindings are kept.
    sqlite3_reset(statement);
    // SQLITE_DONE is folded into SQLITE_OK so callers compare with one code; SQLITE_ROW comes back
    // as a result of its own.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int BindText(sqlite3_stmt* statement, int index, std::u16string_view text) {
    // Size in bytes: 5 UTF-16 units give 10. SQLITE_STATIC keeps the caller's pointer instead of
    // copying.
    return sqlite3_bind_text16(statement, index, text.data(),
                               static_cast<int>(text.size() * sizeof(char16_t)), SQLITE_STATIC);
}

std::u16string_view ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
    if (text == nullptr) {
        return {};
    }
    // The byte count is taken after the text call, so it measures the converted UTF-16 text; 10
    // bytes become 5 units.
    return {text,
            static_cast<std::size_t>(sqlite3_column_bytes16(statement, column)) / sizeof(char16_t)};
}

sqlite3_stmt* CachedStatement::Get(sqlite3* db, int& result) {
    result = SQLITE_OK;
    // A cached statement is reused with result left SQLITE_OK; a failed prepare leaves statement_
    // empty for the next call.
    if (!statement_) {
        statement_ = Prepare(db, sql_, &result);
    }
    return statement_.get();
}

int BeginTransaction(sqlite3* db, TransactionLock lock) {
    switch (lock) {
        case TransactionLock::Deferred:
            return Exec(db, "BEGIN TRANSACTION;");
        case TransactionLock::Immediate:
            return Exec(db, "BEGIN IMMEDIATE;");
        case TransactionLock::Exclusive:
            return Exec(db, "BEGIN EXCLUSIVE;");
    }
    // Reached only for a value outside the three enumerators.
    return SQLITE_MISUSE;
}

int CommitTransaction(sqlite3* db) {
    return Exec(db, "COMMIT;");
}

int RollbackTransaction(sqlite3* db) {
    // A zero from sqlite3_get_autocommit means a transaction is open; otherwise there is nothing
    // to roll back.
    return sqlite3_get_autocommit(db) == 0 ? Exec(db, "ROLLBACK;") : SQLITE_OK;
}

namespace {

struct SavepointStatements {
    const char* set;
    const char* release;
    const char* rollbackTo;
};

const SavepointStatements& SavepointOf(SavepointName name) {
    static constexpr SavepointStatements record{"SAVEPOINT record;", "RELEASE record;",
                                                "ROLLBACK TO record;"};
    static constexpr SavepointStatements removals{"SAVEPOINT removals;", "RELEASE removals;",
                                                  "ROLLBACK TO removals;"};
    // Any name other than Record maps to the removals savepoint.
    return name == SavepointName::Record ? record : removals;
}

}  // namespace

const char* SavepointSql(SavepointName name) {
    return SavepointOf(name).set;
}

const char* ReleaseSavepointSql(SavepointName name) {
    return SavepointOf(name).release;
}

int SetSavepoint(sqlite3* db, SavepointName name) {
    return Exec(db, SavepointOf(name).set);
}

int ReleaseSavepoint(sqlite3* db, SavepointName name) {
    return Exec(db, SavepointOf(name).release);
}

int RollbackToSavepoint(sqlite3* db, SavepointName name) {
    return Exec(db, SavepointOf(name).rollbackTo);
}

bool InTransaction(sqlite3* db, const std::function<bool()>& body) {
    if (BeginTransaction(db, TransactionLock::Immediate) != SQLITE_OK) {
        return false;
    }
    // The commit runs only when body returns true; a failed commit falls through to the rollback.
    if (body() && CommitTransaction(db) == SQLITE_OK) {
        return true;
    }
    // Its result is not checked, since false already reports the failure.
    RollbackTransaction(db);
    return false;
}

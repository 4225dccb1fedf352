#include "register/register_db.h"

#include "register/agent_status_board.h"

#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/base64.h"
#include "platform/data_protection.h"
#include "platform/text.h"
#include "register/after_open_steps.h"
#include "register/capture_gaps.h"
#include "register/protection_keys.h"
#include "register/register_writer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <sqlite3.h>
#include <vector>

namespace {

// The statements of the writer connection, prepared on first use and reused:
// every value is bound, nothing is printed into SQL text.
struct WriterStatements {
    // The key is the writer's next document id, never SQLite's largest + 1.
    CachedStatement insertSource{"INSERT INTO SourceFiles VALUES( ?, ?, ?, ? );"};
    // Never below a row already there, whoever put it in.
    CachedStatement nextDocumentId{
        "UPDATE DocumentIds SET DI_LastGiven = MAX(DI_LastGiven, IFNULL((SELECT MAX(SF_ID) FROM "
        "SourceFiles), 0)) + 1 WHERE DI_ID = 1 RETURNING DI_LastGiven;"};
    CachedStatement insertResult{"INSERT INTO RecognizedFiles VALUES( NULL, ?, ?, ?, 0, 0 );"};
    CachedStatement savepoint{SavepointSql(SavepointName::Record)};
    CachedStatement release{ReleaseSavepointSql(SavepointName::Record)};
};

}  // namespace

struct WriterConnection::State {
    RegisterConnection db;
    WriterStatements statements;  // after db: finalized before it closes
    int lastError = SQLITE_OK;
    // Commits since the write-ahead log was last truncated, and when that was.
    bool walWritten = false;
    std::chrono::steady_clock::time_point lastCheckpoint = std::chrono::steady_clock::now();
    // While set (not 0), no wait for another connection's lock lasts past
    // it: a steady-clock count, set from any thread.
    std::atomic<std::chrono::steady_clock::rep> busyDeadline{0};
    std::chrono::steady_clock::time_point busySince{};  // the writer thread's
    // The last time the writer waited for readers to let the log start over.
    std::chrono::steady_clock::time_point lastRestart{};
    std::int64_t pageSize = 4096;
    // Documents inserted by the open transaction, and how many of them were
    // in before the record's savepoint: counted on the status board once
    // committed, forgotten when rolled back.
    std::int64_t uncommittedDocuments = 0;
    std::int64_t uncommittedNewestId = 0;
    std::int64_t documentsBeforeSavepoint = 0;
    std::int64_t newestIdBeforeSavepoint = 0;
};

namespace {

using Writer = WriterConnection::State;

// The open transaction's documents are stored (true) or gone (false).
void TransactionEnded(Writer& writer, bool stored) {
    if (stored && writer.uncommittedDocuments > 0) {
        PublishDocumentsRegistered(writer.uncommittedDocuments, writer.uncommittedNewestId);
    }
    writer.uncommittedDocuments = 0;
    writer.uncommittedNewestId = 0;
    writer.documentsBeforeSavepoint = 0;
    writer.newestIdBeforeSavepoint = 0;
}

std::u16string JoinCreate(std::initializer_list<std::u16string_view> pieces) {
    const std::u16string separator = u" " + std::u16string(12, u'\t');
    std::u16string sql;
    for (const auto piece : pieces) {
        if (!sql.empty()) {
            sql += separator;
        }
        sql += piece;
    }
    return sql;
}

// Makes the writer's record of document ids where the file has none yet,
// above every id either table holds (the result rows of a removed document
// keep its id). Run at every open; it finds the record there after the first.
int CreateDocumentIds(sqlite3* db) {
    int rc = Exec(db, DOCUMENT_IDS_CREATE_SQL);
    if (rc != SQLITE_OK) {
        return rc;
    }
    // The largest id of a result row, without reading them all at the start
    // of a large register: through the look-up index when the register has
    // it (RF_Deleted is 0 or 1), otherwise from the last result rows
    // written, since every writer gave ids in ascending order.
    std::int64_t hasIndex = 0;
    sqlite3_exec(db,
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                 "'RF_Deleted_SF_ID_Index';",
                 DBCountCallback, &hasIndex, nullptr);
    const std::string largestResultId =
        hasIndex != 0
            ? "SELECT MAX(IFNULL((SELECT MAX(SF_ID) FROM RecognizedFiles WHERE RF_Deleted = 0), "
              "0), IFNULL((SELECT MAX(SF_ID) FROM RecognizedFiles WHERE RF_Deleted = 1), 0))"
            : "SELECT MAX(SF_ID) FROM (SELECT SF_ID FROM RecognizedFiles ORDER BY RF_ID DESC "
              "LIMIT 10000)";
    rc = Exec(db, ("INSERT INTO DocumentIds (DI_ID, DI_LastGiven) SELECT 1, MAX(IFNULL((SELECT "
                   "MAX(SF_ID) FROM SourceFiles), 0), IFNULL((" +
                   largestResultId + "), 0)) WHERE NOT EXISTS (SELECT 1 FROM DocumentIds);")
                      .c_str());
    if (rc == SQLITE_OK && sqlite3_changes(db) == 1) {
        std::int64_t last = 0;
        sqlite3_exec(db, "SELECT DI_LastGiven FROM DocumentIds WHERE DI_ID = 1;", DBCountCallback,
                     &last, nullptr);
        if (last > 0) {
            LogFormat(LOG_INFO, 0,
                      "DBOpen: document ids go on after %lld, the largest the "
                      "register holds.",
                      static_cast<long long>(last));
        }
    }
    return rc;
}

// The next document id, recorded inside the caller's transaction; 0 when it
// could not be given (with SQLite's result in `rc`).
std::int64_t GiveDocumentId(sqlite3* db, CachedStatement& cached, int& rc) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        sqlite3_stmt* statement = cached.Get(db, rc);
        if (statement == nullptr && attempt == 0) {
            // No table for the record: the open could not make it either.
            rc = CreateDocumentIds(db);
            statement = rc == SQLITE_OK ? cached.Get(db, rc) : nullptr;
        }
        if (statement == nullptr) {
            return 0;
        }
        rc = sqlite3_step(statement);
        const std::int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
        const int reset = sqlite3_reset(statement);
        if (rc == SQLITE_ROW) {
            rc = reset;
            return reset == SQLITE_OK ? id : 0;
        }
        if (rc != SQLITE_DONE) {
            return 0;
        }
        // No record: the open could not make it (the register was busy).
        rc = CreateDocumentIds(db);
        if (rc != SQLITE_OK) {
            return 0;
        }
    }
    rc = SQLITE_CORRUPT;  // made, yet not there
    return 0;
}

// Runs a statement of the writer's that takes no values.
int RunCached(Writer& writer, CachedStatement& cached) {
    int rc = SQLITE_OK;
    sqlite3_stmt* statement = cached.Get(writer.db.get(), rc);
    return statement == nullptr ? rc : StepAndReset(statement);
}

// The busy time-out of every connection, cut short at the writer's deadline.
int WaitForLockUntilDeadline(void* context, int attempts) {
    Writer& writer = *static_cast<Writer*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) {
        writer.busySince = now;
    }
    auto end = writer.busySince + std::chrono::milliseconds(REGISTER_BUSY_TIMEOUT_MS);
    if (const auto deadline = writer.busyDeadline.load(); deadline != 0) {
        end = std::min(end, std::chrono::steady_clock::time_point(
                                std::chrono::steady_clock::duration(deadline)));
    }
    if (now >= end) {
        return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    sqlite3_sleep(static_cast<int>(std::clamp<std::int64_t>(left, 1, 10)));
    return 1;
}

// The writer's wait for a lock: the common busy time-out, ended early at a
// deadline, which another thread may set while the writer waits.
void ApplyBusyWait(Writer& writer) {
    if (writer.db) {
        sqlite3_busy_handler(writer.db.get(), WaitForLockUntilDeadline, &writer);
    }
}

// After each commit of the writer: copies the write-ahead log into the
// register as far as readers allow, never waiting for one, once it holds
// kPassiveCheckpointPages. Past REGISTER_WAL_RESTART_BYTES it also waits
// briefly for the reads under way to end, so that the log starts over:
// readers whose reads overlap one another would otherwise always leave one
// of them on the log, and it would grow for as long as the writer writes.
// Not more than once a second while the log is under twice that size, so
// the writer loses little time to readers; past it, after every commit and
// with a wait that grows with the log, so that readers slowed down by a
// loaded machine cannot let the log grow without bound.
constexpr int kPassiveCheckpointPages = 1000;  // the library's own default
constexpr std::int64_t kRestartWaitMs = 200;
constexpr std::int64_t kLongestRestartWaitMs = 2000;

int CheckpointAfterCommit(void* context, sqlite3* db, const char* schema, int pages) {
    if (pages < kPassiveCheckpointPages) {
        return SQLITE_OK;
    }
    Writer& writer = *static_cast<Writer*>(context);
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t bytes = static_cast<std::int64_t>(pages) * writer.pageSize;
    const bool overgrown = bytes >= 2 * REGISTER_WAL_RESTART_BYTES;
    if (bytes >= REGISTER_WAL_RESTART_BYTES &&
        (overgrown || now - writer.lastRestart >= std::chrono::seconds(1))) {
        writer.lastRestart = now;
        const std::int64_t waitMs =
            std::min(kLongestRestartWaitMs, kRestartWaitMs * (bytes / REGISTER_WAL_RESTART_BYTES));
        sqlite3_busy_timeout(db, static_cast<int>(waitMs));
        const int rc =
            sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        ApplyBusyWait(writer);
        if (rc != SQLITE_OK) {
            LogMessage(static_cast<std::uint32_t>(rc),
                       "DBCommit: readers kept the write-ahead log from starting over; "
                       "tried again later.",
                       LOG_TRACE);
        }
        return SQLITE_OK;
    }
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

// Logs a failure of the writer connection; `close` closes it, as an open
// that failed half way.
bool Failed(Writer& writer, const char* what, int rc, bool close = false) {
    writer.lastError = rc != SQLITE_OK ? rc : SQLITE_ERROR;
    LogMessage(static_cast<std::uint32_t>(rc), what, LOG_ERROR);
    if (close) {
        writer.statements = WriterStatements{};
        writer.db.reset();
    }
    return false;
}

}  // namespace

int RegisterOpen(std::u16string_view path, RegisterConnection& connection, int* systemError) {
    const std::u16string name(path);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open16(name.c_str(), &raw);
    RegisterConnection db(raw);  // closed on every path, even a failed open
    if (rc != SQLITE_OK) {
        if (systemError != nullptr) {
            *systemError = raw != nullptr ? sqlite3_system_errno(raw) : 0;
        }
        return rc;
    }
    sqlite3_busy_timeout(db.get(), REGISTER_BUSY_TIMEOUT_MS);
    // WAL is a property of the file: the first opener switches it, the rest
    // find it set. A file that cannot switch (another process holds it) is
    // still usable in its current mode.
    Exec(db.get(), "PRAGMA journal_mode=WAL;");
    connection = std::move(db);
    return SQLITE_OK;
}

std::u16string RegisterCreateSourceFilesSql() {
    return JoinCreate({u"CREATE TABLE SourceFiles", u"(", u"SF_ID INTEGER PRIMARY KEY,",
                       u"SF_FileName TEXT,", u"SF_FileDate INTEGER,", u"SF_Password TEXT", u");"});
}

std::u16string RegisterCreateRecognizedFilesSql() {
    return JoinCreate({u"CREATE TABLE RecognizedFiles", u"(", u"RF_ID INTEGER PRIMARY KEY,",
                       u"SF_ID INTEGER,", u"RF_FileName TEXT,", u"RF_FileDate INTEGER,",
                       u"RF_Deleted INTEGER,", u"RF_DeletedDateTime INTEGER", u");"});
}

void RegisterCreateSchema(sqlite3* db) {
    // The first CREATE TABLE fails only because the table is there already.
    const bool created = Exec(db, RegisterCreateSourceFilesSql()) == SQLITE_OK;
    Exec(db, RegisterCreateRecognizedFilesSql());
    if (created) {
        // No rows yet: every index costs nothing now. An existing register
        // gains the ones it lacks from the writer, after the start.
        for (const AfterOpenStep& step : AfterOpenSteps()) {
            Exec(db, step.sql);
        }
    }
}

WriterConnection::WriterConnection() : state_(std::make_unique<State>()) {}

WriterConnection::~WriterConnection() = default;

bool WriterConnection::Open(std::u16string_view path) {
    LogMessage(0, "DBOpen entry.", LOG_TRACE);
    Writer& writer = *state_;
    if (writer.db) {
        return true;
    }
    const int rc = RegisterOpen(path, writer.db);
    if (rc != SQLITE_OK) {
        writer.lastError = rc;
        LogMessage(static_cast<std::uint32_t>(rc), "DBOpen: sqlite3_open16 failed!", LOG_ERROR);
        return false;
    }
    // A file the writer may only read (or a folder it may not create in) is
    // as good as none: every write would fail.
    if (sqlite3_db_readonly(writer.db.get(), "main") == 1) {
        writer.db.reset();
        writer.lastError = SQLITE_READONLY;
        LogMessage(SQLITE_READONLY, "DBOpen: the register can only be read!", LOG_ERROR);
        return false;
    }
    // Every commit reaches the disk before it counts as stored, whatever the
    // library's default for WAL files (NORMAL on some builds loses the last
    // commits on a power cut).
    Exec(writer.db.get(), "PRAGMA synchronous=FULL;");
    // A write-ahead log that readers kept from restarting is cut back to this
    // size each time it is reset.
    Exec(writer.db.get(), "PRAGMA journal_size_limit=4194304;");
    sqlite3_wal_hook(writer.db.get(), CheckpointAfterCommit, &writer);
    RegisterCreateSchema(writer.db.get());
    // Tables that could not be made (a failing disk, a lock held too long)
    // would fail every write of this connection: the register is not open,
    // and the writer opens it again.
    std::int64_t tables = 0;
    sqlite3_exec(writer.db.get(),
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                 "('SourceFiles', 'RecognizedFiles');",
                 DBCountCallback, &tables, nullptr);
    if (tables != 2) {
        return Failed(writer, "DBOpen: the register's tables could not be made!",
                      sqlite3_errcode(writer.db.get()), true);
    }
    if (!CoverageCreateTables(writer.db.get())) {
        return Failed(writer, "DBOpen: the capture gap tables could not be made.",
                      sqlite3_errcode(writer.db.get()), true);
    }
    if (const int ids = CreateDocumentIds(writer.db.get()); ids != SQLITE_OK) {
        // Made at the first insert instead.
        LogMessage(static_cast<std::uint32_t>(ids),
                   "DBOpen: the record of document ids could not be made.", LOG_ERROR);
    }
    writer.lastError = SQLITE_OK;
    writer.walWritten = false;
    writer.lastCheckpoint = std::chrono::steady_clock::now();
    ApplyBusyWait(writer);
    std::int64_t pageSize = 0;
    sqlite3_exec(writer.db.get(), "PRAGMA page_size;", DBCountCallback, &pageSize, nullptr);
    writer.pageSize = std::max<std::int64_t>(pageSize, 512);
    TransactionEnded(writer, false);
    // Counted by DBCountDocuments once the start has gone on.
    PublishRegisterOpened(std::nullopt, LastDocumentId());
    return true;
}

void WriterConnection::SetBusyDeadline(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    state_->busyDeadline = deadline ? deadline->time_since_epoch().count() : 0;
}

void WriterConnection::Close() {
    LogMessage(0, "DBClose entry.", LOG_TRACE);
    Writer& writer = *state_;
    writer.statements = WriterStatements{};
    writer.db.reset();
}

void WriterConnection::CloseMoved() {
    const Writer& writer = *state_;
    if (writer.db) {
        int persist = 1;
        sqlite3_file_control(writer.db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    Close();
}

sqlite3* WriterConnection::Handle() const {
    return state_->db.get();
}

bool WriterConnection::Begin() {
    LogMessage(0, "DBBeginTransaction entry.", LOG_TRACE);
    Writer& writer = *state_;
    if (!writer.db) {
        return false;
    }
    const int rc = BeginTransaction(writer.db.get(), TransactionLock::Deferred);
    writer.lastError = rc;
    return rc != SQLITE_BUSY;
}

bool WriterConnection::Commit() {
    LogMessage(0, "DBCommit entry.", LOG_TRACE);
    Writer& writer = *state_;
    if (!writer.db) {
        return false;
    }
    writer.lastError = CommitTransaction(writer.db.get());
    if (writer.lastError == SQLITE_OK) {
        writer.walWritten = true;
        TransactionEnded(writer, true);
    }
    return writer.lastError == SQLITE_OK;
}

bool WriterConnection::CheckpointIfDue(std::chrono::milliseconds interval) {
    Writer& writer = *state_;
    const auto now = std::chrono::steady_clock::now();
    if (!writer.db || !writer.walWritten || now - writer.lastCheckpoint < interval) {
        return false;
    }
    writer.lastCheckpoint = now;
    // Copies the log into the file and truncates it, but only when no reader
    // still needs the log: the writer never waits for a client here and
    // tries again at the next interval.
    sqlite3_busy_timeout(writer.db.get(), 0);
    const int rc = sqlite3_wal_checkpoint_v2(writer.db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                             nullptr, nullptr);
    ApplyBusyWait(writer);
    if (rc != SQLITE_OK) {
        LogMessage(static_cast<std::uint32_t>(rc),
                   "DBCheckpointIfDue: the write-ahead log is still in use; truncated later.",
                   LOG_TRACE);
        return false;
    }
    writer.walWritten = false;
    return true;
}

void WriterConnection::Rollback() {
    Writer& writer = *state_;
    if (writer.db) {
        RollbackTransaction(writer.db.get());
    }
    TransactionEnded(writer, false);
}

bool WriterConnection::Savepoint() {
    Writer& writer = *state_;
    if (!writer.db) {
        return false;
    }
    writer.lastError = RunCached(writer, writer.statements.savepoint);
    writer.documentsBeforeSavepoint = writer.uncommittedDocuments;
    writer.newestIdBeforeSavepoint = writer.uncommittedNewestId;
    return writer.lastError == SQLITE_OK;
}

void WriterConnection::ReleaseSavepoint() {
    Writer& writer = *state_;
    if (writer.db) {
        RunCached(writer, writer.statements.release);
        // Outside a transaction the release is the commit.
        if (sqlite3_get_autocommit(writer.db.get()) != 0) {
            TransactionEnded(writer, true);
        }
    }
}

void WriterConnection::RollbackToSavepoint() {
    Writer& writer = *state_;
    if (writer.db) {
        ::RollbackToSavepoint(writer.db.get(), SavepointName::Record);
        ::ReleaseSavepoint(writer.db.get(), SavepointName::Record);
        writer.uncommittedDocuments = writer.documentsBeforeSavepoint;
        writer.uncommittedNewestId = writer.newestIdBeforeSavepoint;
    }
}

bool WriterConnection::AddFileCore(RegisterTable /*table*/, std::int64_t sfId,
                                   std::u16string_view fileName, std::u16string_view password,
                                   std::int64_t* newId, std::uint64_t fileDate) {
    LogMessage(0, "DBAddFileCore entry.", LOG_TRACE);
    Writer& writer = *state_;
    if (!writer.db) {
        writer.lastError = SQLITE_MISUSE;
        return false;
    }
    const bool source = sfId == 0;
    int rc = SQLITE_OK;
    sqlite3_stmt* statement =
        (source ? writer.statements.insertSource : writer.statements.insertResult)
            .Get(writer.db.get(), rc);
    if (statement == nullptr) {
        return Failed(writer, "DBAddFileCore: sqlite3_prepare16_v2 FAILED!", rc);
    }
    if (source) {
        rc = BindText(statement, 2, fileName);
        if (rc == SQLITE_OK) {
            rc = sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(fileDate));
        }
        if (rc == SQLITE_OK) {
            rc = BindText(statement, 4, password);
        }
    } else {
        rc = sqlite3_bind_int64(statement, 1, sfId);
        if (rc == SQLITE_OK) {
            rc = BindText(statement, 2, fileName);
        }
        if (rc == SQLITE_OK) {
            rc = sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(fileDate));
        }
    }
    if (rc != SQLITE_OK) {
        sqlite3_clear_bindings(statement);
        return Failed(writer, "DBAddFileCore: sqlite3_bind_text16 FAILED!", rc);
    }
    std::int64_t documentId = 0;
    if (rc == SQLITE_OK && source) {
        documentId = GiveDocumentId(writer.db.get(), writer.statements.nextDocumentId, rc);
        if (documentId != 0) {
            rc = sqlite3_bind_int64(statement, 1, documentId);
        }
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (rc != SQLITE_DONE) {
        return Failed(writer, "DBAddFileCore: sqlite3_step FAILED!", rc);
    }
    if (newId != nullptr) {
        *newId = sqlite3_last_insert_rowid(writer.db.get());
    }
    if (source) {
        ++writer.uncommittedDocuments;
        writer.uncommittedNewestId =
            std::max(writer.uncommittedNewestId,
                     static_cast<std::int64_t>(sqlite3_last_insert_rowid(writer.db.get())));
    }
    writer.lastError = SQLITE_OK;
    return true;
}

bool WriterConnection::AddSFile(std::u16string_view fileName, std::u16string_view password,
                                std::uint64_t fileDate, std::int64_t* newId) {
    LogMessage(0, "DBAddSFile entry.", LOG_TRACE);
    const auto stored = DBProtectPassword(password);
    if (!stored) {
        // Never stored in the clear: the record waits until protection works.
        state_->lastError = SQLITE_IOERR;
        LogMessage(0, "DBAddSFile: DBProtectPassword FAILED!", LOG_ERROR);
        return false;
    }
    return AddFileCore(RegisterTable::SourceFiles, 0, fileName, *stored, newId, fileDate);
}

bool WriterConnection::AddRFile(std::int64_t sfId, std::u16string_view fileName,
                                std::uint64_t fileDate) {
    LogMessage(0, "DBAddRFile entry.", LOG_TRACE);
    return AddFileCore(RegisterTable::RecognizedFiles, sfId, fileName, {}, nullptr, fileDate);
}

std::optional<std::int64_t> WriterConnection::LastDocumentId() const {
    const Writer& writer = *state_;
    const RegisterStatement statement =
        writer.db
            ? Prepare(writer.db.get(), "SELECT DI_LastGiven FROM DocumentIds WHERE DI_ID = 1;")
            : RegisterStatement{};
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) {
        return std::nullopt;
    }
    return sqlite3_column_int64(statement.get(), 0);
}

bool WriterConnection::KeepDocumentIdsAbove(std::int64_t id) {
    Writer& writer = *state_;
    if (!writer.db || CreateDocumentIds(writer.db.get()) != SQLITE_OK) {
        return false;
    }
    const RegisterStatement statement =
        Prepare(writer.db.get(),
                "UPDATE DocumentIds SET DI_LastGiven = ? WHERE DI_ID = 1 AND DI_LastGiven < ?;");
    if (!statement) {
        return false;
    }
    sqlite3_bind_int64(statement.get(), 1, id);
    sqlite3_bind_int64(statement.get(), 2, id);
    return sqlite3_step(statement.get()) == SQLITE_DONE;
}

int WriterConnection::LastError() const {
    return state_->lastError;
}

namespace {

WriterConnection& ServiceConnection() {
    return ServiceRegisterWriter().Connection();
}

}  // namespace

bool DBOpen(std::u16string_view path) {
    return ServiceConnection().Open(path);
}
void DBClose() {
    ServiceConnection().Close();
}
void DBCloseMoved() {
    ServiceConnection().CloseMoved();
}
void DBSetBusyDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    ServiceConnection().SetBusyDeadline(deadline);
}
bool DBBeginTransaction() {
    return ServiceConnection().Begin();
}
bool DBCommit() {
    return ServiceConnection().Commit();
}
bool DBCheckpointIfDue(std::chrono::milliseconds interval) {
    return ServiceConnection().CheckpointIfDue(interval);
}
void DBRollback() {
    ServiceConnection().Rollback();
}
bool DBSavepoint() {
    return ServiceConnection().Savepoint();
}
void DBReleaseSavepoint() {
    ServiceConnection().ReleaseSavepoint();
}
void DBRollbackToSavepoint() {
    ServiceConnection().RollbackToSavepoint();
}
bool DBAddFileCore(RegisterTable table, std::int64_t sfId, std::u16string_view fileName,
                   std::u16string_view password, std::int64_t* newId, std::uint64_t fileDate) {
    return ServiceConnection().AddFileCore(table, sfId, fileName, password, newId, fileDate);
}
bool DBAddSFile(std::u16string_view fileName, std::u16string_view password, std::uint64_t fileDate,
                std::int64_t* newId) {
    return ServiceConnection().AddSFile(fileName, password, fileDate, newId);
}
bool DBAddRFile(std::int64_t sfId, std::u16string_view fileName, std::uint64_t fileDate) {
    return ServiceConnection().AddRFile(sfId, fileName, fileDate);
}
std::optional<std::int64_t> DBLastDocumentId() {
    return ServiceConnection().LastDocumentId();
}
bool DBKeepDocumentIdsAbove(std::int64_t id) {
    return ServiceConnection().KeepDocumentIdsAbove(id);
}
int DBLastError() {
    return ServiceConnection().LastError();
}
void DBCountDocuments() {
    ServiceConnection().CountDocuments();
}

bool DBIsPassingFailure(int sqliteResult) {
    switch (sqliteResult & 0xFF) {
        case SQLITE_TOOBIG:
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
            return false;  // the value itself is refused: trying again gives the same
        default:
            return true;
    }
}

std::optional<std::u16string> DBProtectPassword(std::u16string_view password) {
    if (password.empty()) {
        return std::u16string();
    }
    const auto protection = platform::ProtectData(std::as_bytes(std::span(password)));
    LogKeyFiles("DBProtectPassword", protection.keyFiles);
    if (protection.madeKey) {
        ReportMadeKey("DBProtectPassword", *protection.madeKey);
    }
    if (!protection.bytes) {
        return std::nullopt;
    }
    const std::string text = platform::Base64Encode(*protection.bytes);
    return std::u16string(text.begin(), text.end());
}

std::optional<std::u16string> DBUnprotectPassword(std::u16string_view stored) {
    if (stored.empty()) {
        return std::u16string();
    }
    std::string ascii;
    ascii.reserve(stored.size());
    for (const char16_t c : stored) {
        if (c > 0x7F) {
            return std::u16string(stored);
        }
        ascii.push_back(static_cast<char>(c));
    }
    const auto bytes = platform::Base64Decode(ascii);
    if (!bytes) {
        return std::u16string(stored);
    }
    const auto unprotected = platform::UnprotectData(*bytes);
    LogKeyFiles("DBUnprotectPassword", unprotected.keyFiles);
    switch (unprotected.outcome) {
        case platform::Unprotection::NotProtected:
            return std::u16string(stored);
        case platform::Unprotection::CannotOpen:
            // Protected, so never the password itself: without the means to
            // open it there is no password to give.
            return std::nullopt;
        case platform::Unprotection::Opened:
            break;
    }
    const auto& plain = unprotected.plain;
    if (plain.size() % sizeof(char16_t) != 0) {
        return std::nullopt;
    }
    std::u16string password(plain.size() / sizeof(char16_t), u'\0');
    std::memcpy(password.data(), plain.data(), plain.size());
    return password;
}

bool DBCheckProtectionKey(std::string* refusal, bool reportMissingKey) {
    const auto ring = platform::CheckProtectionKey();
    const auto& key = ring.current;
    std::vector<platform::KeyFileCheck> wanting;
    for (const auto& file : ring.earlier) {
        if (file.state != platform::KeyFileState::Ready) {
            wanting.push_back(file);
        }
    }
    if (key.state != platform::KeyFileState::Ready) {
        wanting.insert(wanting.begin(), key);
    }
    LogKeyFiles("DBCheckProtectionKey", wanting);
    if (key.state == platform::KeyFileState::Refused) {
        if (refusal != nullptr) {
            *refusal = "the protection key " + key.path + " " + KeyFileRefusalText(key) + ".";
        }
        return false;
    }
    if (ring.copyError != 0) {
        LogFormat(LOG_ERROR, ring.copyError,
                  "DBCheckProtectionKey: the protection key %s cannot be kept in the key ring "
                  "beside it; if the file is replaced, the passwords protected under it are lost.",
                  key.path.c_str());
    }
    if (key.path.empty()) {
        return true;  // the system keeps the key
    }
    if (key.state != platform::KeyFileState::Missing) {
        LogFormat(LOG_INFO, 0,
                  "DBCheckProtectionKey: passwords are protected under key %s of %s; %llu other "
                  "key files are kept beside it.",
                  key.id.c_str(), key.path.c_str(),
                  static_cast<unsigned long long>(ring.earlier.size()));
        return true;
    }
    if (reportMissingKey) {
        ReportMissingKey("DBCheckProtectionKey", ServiceConnection().Handle(), ring);
    }
    return true;
}

void WriterConnection::CountDocuments() {
    Writer& writer = *state_;
    if (!writer.db) {
        return;
    }
    std::int64_t documents = 0;
    if (sqlite3_exec(writer.db.get(), "SELECT COUNT (*) FROM SourceFiles;", DBCountCallback,
                     &documents, nullptr) == SQLITE_OK) {
        PublishRegisterOpened(documents, LastDocumentId());
    }
}

void DBReportMissingProtectionKey(sqlite3* db) {
    const auto ring = platform::CheckProtectionKey();
    if (!ring.current.path.empty() && ring.current.state == platform::KeyFileState::Missing) {
        ReportMissingKey("DBCheckProtectionKey", db, ring);
    }
}

int DBCountCallback(void* target, int columnCount, char** values, char** /*columnNames*/) {
    if (columnCount > 0 && values != nullptr && values[0] != nullptr) {
        const char* p = values[0];
        while (std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
        }
        std::uint64_t magnitude = 0;
        while (*p >= '0' && *p <= '9') {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
            ++p;
        }
        *static_cast<std::int64_t*>(target) =
            static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    }
    return 0;
}

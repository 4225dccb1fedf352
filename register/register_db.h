// The register file: an SQLite database of every captured source document
// (SourceFiles) and every result file made from it (RecognizedFiles), and the
// writer connection through which the register writer adds rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "register/sqlite_toolbox.h"

// Every connection waits this long for another connection's lock before a
// statement fails with SQLITE_BUSY, so a passing lock (a client's read, the
// register check) delays a statement instead of failing it.
inline constexpr int REGISTER_BUSY_TIMEOUT_MS = 5000;

// Opens a connection to the register file with the busy time-out set and the
// file in WAL journal mode (readers and the writer do not block each other).
// Returns the SQLite result; on success `connection` holds the connection.
// On failure `systemError`, when given, receives the system's error of the
// open (0 when none was recorded).
int RegisterOpen(std::u16string_view path, RegisterConnection& connection,
                 int* systemError = nullptr);

// The two CREATE TABLE statements, byte for byte as stored in the file.
std::u16string RegisterCreateSourceFilesSql();
std::u16string RegisterCreateRecognizedFilesSql();

// Creates the two tables and, in a register that had none, every index. An
// existing register stays as it is: the indexes it lacks are after-open
// steps (register/after_open_steps.h), built once the service runs.
void RegisterCreateSchema(sqlite3* db);

enum class RegisterTable { SourceFiles, RecognizedFiles };

// The writer's own record of the highest document id (SF_ID) it ever gave in
// this file. A document gets the next one, so an id is never given twice:
// not after the register check deleted the rows with the largest ids, nor
// after a stop or a crash. A register first opened without it starts above
// the largest id either table holds (a result row may outlive its source).
inline constexpr const char* DOCUMENT_IDS_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS DocumentIds (DI_ID INTEGER PRIMARY KEY CHECK (DI_ID = 1), "
    "DI_LastGiven INTEGER NOT NULL)";

// Past this size the write-ahead log is made to start over after a commit,
// the writer waiting briefly for the reads under way to end.
inline constexpr std::int64_t REGISTER_WAL_RESTART_BYTES = 16 << 20;
// How often the writer truncates the write-ahead log when it can.
inline constexpr std::chrono::milliseconds REGISTER_CHECKPOINT_INTERVAL{10000};

// The writer connection (synchronous=FULL: a stored commit survives a power
// cut) with its prepared statements and the state of its transaction; one
// belongs to each register writer (register/register_writer.h) and is used
// by its thread alone, but for SetBusyDeadline.
class WriterConnection {
  public:
    WriterConnection();
    ~WriterConnection();
    WriterConnection(const WriterConnection&) = delete;
    WriterConnection& operator=(const WriterConnection&) = delete;

    bool Open(std::u16string_view path);
    void Close();
    // Closes the connection to a file that is no longer at the register's
    // path, deleting nothing: SQLite removes the write-ahead log and index
    // at the path by name when it closes, and those may have come with the
    // file now at the path.
    void CloseMoved();
    // Until cleared, the waits for another connection's lock end at the
    // deadline at the latest, also a wait going on and across a reopening:
    // the stop's budget holds whatever the register's locks do. Any thread.
    void SetBusyDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    // The connection (null while closed), for the writer's own tables
    // beside the register's.
    sqlite3* Handle() const;

    // A deferred BEGIN; false only when the register is busy (or not open).
    bool Begin();
    // True when the transaction was stored.
    bool Commit();
    // When there was a commit since the last time and `interval` has
    // passed, copies the write-ahead log into the register and truncates
    // it, if no reader still uses it (never waiting for one); true when it
    // did.
    bool CheckpointIfDue(std::chrono::milliseconds interval = REGISTER_CHECKPOINT_INTERVAL);
    // Undoes the open transaction, if any.
    void Rollback();
    // A savepoint around one record's rows, so a failed record leaves none.
    bool Savepoint();
    void ReleaseSavepoint();
    void RollbackToSavepoint();

    // Inserts a row: a SourceFiles row when sfId is 0 (password in
    // protected form, new key through newId: the next id of DocumentIds,
    // given in the same transaction), otherwise a RecognizedFiles row.
    bool AddFileCore(RegisterTable table, std::int64_t sfId, std::u16string_view fileName,
                     std::u16string_view password, std::int64_t* newId, std::uint64_t fileDate);
    // Protects the password and adds a SourceFiles row.
    bool AddSFile(std::u16string_view fileName, std::u16string_view password,
                  std::uint64_t fileDate, std::int64_t* newId);
    bool AddRFile(std::int64_t sfId, std::u16string_view fileName, std::uint64_t fileDate);

    // The highest document id given in the open register; nullopt when it
    // is closed or the record cannot be read.
    std::optional<std::int64_t> LastDocumentId() const;
    // Raises the record to `id` when it is lower.
    bool KeepDocumentIdsAbove(std::int64_t id);
    // The SQLite result of the last failed operation (0 when the last one
    // succeeded).
    int LastError() const;
    // Counts the open register's documents for the status board.
    void CountDocuments();

    // Defined with the connection's routines.
    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The same, over the connection of the writer the service starts
// (register/register_writer.h).
bool DBOpen(std::u16string_view path);
void DBClose();
void DBCloseMoved();
void DBSetBusyDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
bool DBBeginTransaction();
bool DBCommit();
bool DBCheckpointIfDue(std::chrono::milliseconds interval = REGISTER_CHECKPOINT_INTERVAL);
void DBRollback();
bool DBSavepoint();
void DBReleaseSavepoint();
void DBRollbackToSavepoint();
bool DBAddFileCore(RegisterTable table, std::int64_t sfId, std::u16string_view fileName,
                   std::u16string_view password, std::int64_t* newId, std::uint64_t fileDate);
bool DBAddSFile(std::u16string_view fileName, std::u16string_view password, std::uint64_t fileDate,
                std::int64_t* newId);
bool DBAddRFile(std::int64_t sfId, std::u16string_view fileName, std::uint64_t fileDate);
std::optional<std::int64_t> DBLastDocumentId();
bool DBKeepDocumentIdsAbove(std::int64_t id);
int DBLastError();
// For the writer to tell a passing failure from one that will never pass.
bool DBIsPassingFailure(int sqliteResult);

// The stored form of a password: Base64 of the host-protected UTF-16 units
// (platform/data_protection.h: on Linux a marked value naming its key);
// empty for an empty password; nullopt when the host cannot protect it. A
// key made for it is logged and reported.
std::optional<std::u16string> DBProtectPassword(std::u16string_view password);
// The password of a stored value; a value that is not a protected one is
// the password itself. nullopt: the value is a protected one that cannot be
// unprotected on this host (its key is gone, or it was altered).
std::optional<std::u16string> DBUnprotectPassword(std::u16string_view stored);

// Looks at the protection keys once the writer has opened the register,
// logging each key file found wanting with its cause: a key others could
// read is made private when it is ours; false, with the reason in
// `refusal`, when the current key cannot be used (a link, another owner's
// file, one others can read that is not ours to mend, not a key). A missing
// key while the register holds passwords no kept key opens is reported,
// unless `reportMissingKey` is false: that look reads every password, so the
// writer leaves it for DBReportMissingProtectionKey after the start.
bool DBCheckProtectionKey(std::string* refusal = nullptr, bool reportMissingKey = true);
void DBReportMissingProtectionKey(sqlite3* db);
// Counts the service writer's register's documents for the status board;
// it reads the whole table, so the writer does it after the start.
void DBCountDocuments();

// sqlite3_exec row callback storing the first column of a row, read as a
// signed 64-bit decimal, in the std::int64_t at target; NULL leaves it.
int DBCountCallback(void* target, int columnCount, char** values, char** columnNames);

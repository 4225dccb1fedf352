// The register file: an SQLite database of every captured source document
// (SourceFiles) and every result file made from it (RecognizedFiles), and the
// writer connection through which the register writer adds rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The writer connection (synchronous=FULL: a stored commit survives a power
// cut); used only by the register writer thread.
bool DBOpen(std::u16string_view path);
void DBClose();
// Closes the writer connection of a file that is no longer at the register's
// path, deleting nothing: SQLite removes the write-ahead log and index at
// the path by name when it closes, and those may have come with the file
// now at the path.
void DBCloseMoved();
// Until cleared, the writer's waits for another connection's lock end at the
// deadline at the latest, also a wait going on and across a reopening: the
// stop's budget holds whatever the register's locks do. Any thread.
void DBSetBusyDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
// The writer's connection (null while closed), for the writer thread's own
// tables beside the register's.
sqlite3* DBWriterConnection();
// A deferred BEGIN; false only when the register is busy (or not open).
bool DBBeginTransaction();
// True when the transaction was stored.
bool DBCommit();
// Past this size the write-ahead log is made to start over after a commit,
// the writer waiting briefly for the reads under way to end.
inline constexpr std::int64_t REGISTER_WAL_RESTART_BYTES = 16 << 20;
// When the writer has committed since the last time and `interval` has
// passed, copies the write-ahead log into the register and truncates it, if
// no reader still uses it (never waiting for one); true when it did.
inline constexpr std::chrono::milliseconds REGISTER_CHECKPOINT_INTERVAL{10000};
bool DBCheckpointIfDue(std::chrono::milliseconds interval = REGISTER_CHECKPOINT_INTERVAL);
// Undoes the open transaction, if any.
void DBRollback();
// A savepoint around one record's rows, so a failed record leaves none of them.
bool DBSavepoint();
void DBReleaseSavepoint();
void DBRollbackToSavepoint();

// Inserts a row: a SourceFiles row when sfId is 0 (password in protected
// form, new key through newId: the next id of DocumentIds, given in the same
// transaction), otherwise a RecognizedFiles row under sfId.
bool DBAddFileCore(RegisterTable table, std::int64_t sfId, std::u16string_view fileName,
                   std::u16string_view password, std::int64_t* newId, std::uint64_t fileDate);
// Protects the password and adds a SourceFiles row.
bool DBAddSFile(std::u16string_view fileName, std::u16string_view password, std::uint64_t fileDate,
                std::int64_t* newId);
bool DBAddRFile(std::int64_t sfId, std::u16string_view fileName, std::uint64_t fileDate);

// The highest document id given in the open register; nullopt when it is
// closed or the record cannot be read.
std::optional<std::int64_t> DBLastDocumentId();
// Raises the record to `id` when it is lower, so that a register put in the
// place of another goes on from the ids the other gave.
bool DBKeepDocumentIdsAbove(std::int64_t id);

// The SQLite result of the writer connection's last failed operation (0 when
// the last one succeeded), for the writer to tell a passing failure from one
// that will never pass.
int DBLastError();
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
void DBReportMissingProtectionKey();
// Counts the open register's documents for the status board; it reads the
// whole table, so the writer does it after the start.
void DBCountDocuments();

// sqlite3_exec row callback storing the first column of a row, read as a
// signed 64-bit decimal, in the std::int64_t at target; NULL leaves it.
int DBCountCallback(void* target, int columnCount, char** values, char** columnNames);

#include "access/request_protocol.h"

#include "access/agent_status.h"
#include "access/client_item.h"
#include "access/client_refusals.h"
#include "access/client_replies.h"
#include "access/register_locate.h"
#include "common/log/log.h"
#include "register/agent_status_board.h"
#include "register/client_walks.h"
#include "register/database_clear.h"
#include "register/register_db.h"
#include "platform/utc_time.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::span<const std::byte>;

std::uint64_t ReadU64(const std::byte* data) {
    std::uint64_t value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// A reply built in storage of its own (at most two paths and a number), so
// that no request allocates.
class Reply {
  public:
    void Number(std::int64_t value) {
        std::memcpy(bytes_.data() + size_, &value, sizeof value);
        size_ += sizeof value;
    }
    // Text with its terminator; cut to the protocol's longest path.
    void Text(std::u16string_view text) {
        if (text.size() > CLIENT_PATH_MAX) {
            LogMessage(static_cast<std::uint32_t>(text.size()),
                       "ProccessReceivedData: stored text longer than a path; cut.", LOG_ERROR);
            text = text.substr(0, CLIENT_PATH_MAX);
        }
        if (!text.empty()) {
            std::memcpy(bytes_.data() + size_, text.data(), text.size() * sizeof(char16_t));
        }
        size_ += text.size() * sizeof(char16_t);
        bytes_[size_++] = std::byte{0};
        bytes_[size_++] = std::byte{0};
    }
    Bytes Data() const { return {bytes_.data(), size_}; }

  private:
    // Not cleared: only the size_ bytes written are ever read, and clearing
    // all of it cost more than the rest of a short reply.
    std::array<std::byte, 8 + 2 * 2 * (CLIENT_PATH_MAX + 1)> bytes_;
    std::size_t size_ = 0;
};

// One whole request as it arrived: its code, then its argument.
struct Request {
    const std::byte* data;
    std::uint32_t size;
    // The number after the code; 0 when the request holds none.
    std::uint64_t Number() const { return size >= 16 ? ReadU64(data + 8) : 0; }
};

int SendNumber(NimbrelConnection* connection, std::int64_t value) {
    Reply reply;
    reply.Number(value);
    return SendClientData(connection, reply.Data());
}

using ull = unsigned long long;

constexpr const char* kPrepareFailed = "ProccessReceivedData: sqlite3_prepare_v2 failed!";

// A statement of the connection, prepared now on its first use; null, with
// `failure` logged at LOG_ERROR, when the prepare failed.
sqlite3_stmt* Statement(CLIENT_ITEM& item, CachedStatement& cached, const char* failure) {
    int rc = SQLITE_OK;
    sqlite3_stmt* statement = cached.Get(item.pDB.get(), rc);
    if (statement == nullptr) {
        LogMessage(static_cast<std::uint32_t>(rc), failure, LOG_ERROR);
    }
    return statement;
}

// Resets a statement when the step that used it is over.
class ResetOnExit {
  public:
    explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
    ~ResetOnExit() { sqlite3_reset(statement_); }

  private:
    sqlite3_stmt* statement_;
};

// The queries of one request answered from one snapshot of the register: one
// read transaction instead of one per query, so the figures agree with each
// other and the read lock is taken once. It ends with the request: a read
// transaction left open would keep the write-ahead log from being reset.
// When it cannot begin, the queries run each on its own, as they would alone.
class ReadSnapshot {
  public:
    explicit ReadSnapshot(CLIENT_ITEM& item) : item_(item) {
        int rc = SQLITE_OK;
        if (sqlite3_stmt* begin = item.statements.beginRead.Get(item.pDB.get(), rc)) {
            open_ = StepAndReset(begin) == SQLITE_OK;
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    ~ReadSnapshot() {
        if (!open_) {
            return;
        }
        int rc = SQLITE_OK;
        sqlite3_stmt* end = item_.statements.endRead.Get(item_.pDB.get(), rc);
        if (end == nullptr || StepAndReset(end) != SQLITE_OK) {
            Exec(item_.pDB.get(), "ROLLBACK;");
        }
    }

  private:
    CLIENT_ITEM& item_;
    bool open_ = false;
};

void CloseWalks(CLIENT_ITEM& item) {
    if (item.pSrcFilesStmt.open) {
        LogMessage(0, "sqlite3_finalize pSrcFilesStmt", LOG_TRACE);
        item.pSrcFilesStmt = DocumentWalk{};
    }
    if (item.pDstFilesStmt.kind != NameWalk::Kind::None) {
        LogMessage(0, "sqlite3_finalize pDstFilesStmt", LOG_TRACE);
        item.pDstFilesStmt = NameWalk{};
    }
    item.iDstFilesCount = 0;
}

// Opens a name walk on the connection's walk statement for it; no walk, with
// `failure` logged, when that statement cannot be prepared.
void OpenNameWalk(CLIENT_ITEM& item, NameWalk::Kind kind, std::uint64_t value,
                  const char* failure) {
    CachedStatement& query =
        kind == NameWalk::Kind::Results ? item.statements.nextResult : item.statements.nextRemoved;
    item.pDstFilesStmt = NameWalk{};
    if (Statement(item, query, failure) != nullptr) {
        item.pDstFilesStmt.kind = kind;
        item.pDstFilesStmt.value = value;
    }
}

// Moves a name walk one row on and gives column `column` of the row as text,
// the columns being those of the walk's query (a result walk: the key, then
// the name; the removal walk: the name). An empty text at the end of the
// walk, with no walk, or after a failed step (logged). A walk that reaches
// its end is closed, and stays so.
int SendWalkName(NimbrelConnection* connection, CLIENT_ITEM& item, int column,
                 std::uint32_t failureLevel) {
    Reply reply;
    NameWalk& walk = item.pDstFilesStmt;
    if (walk.kind == NameWalk::Kind::None) {
        reply.Text({});
        return SendClientData(connection, reply.Data());
    }
    const bool results = walk.kind == NameWalk::Kind::Results;
    sqlite3_stmt* statement = Statement(
        item, results ? item.statements.nextResult : item.statements.nextRemoved, kPrepareFailed);
    std::u16string_view text;
    if (statement != nullptr) {
        const ResetOnExit reset(statement);
        BindClientNumber(statement, 1, walk.value);
        sqlite3_bind_int64(statement, 2, walk.lastKey);
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            walk.lastKey = sqlite3_column_int64(statement, results ? 0 : 1);
            // The removal walk's query carries its key behind the name.
            if (results || column == 0) {
                text = ColumnText(statement, column);
            }
        } else if (rc == SQLITE_DONE) {
            walk = NameWalk{};
        } else {
            LogMessage(static_cast<std::uint32_t>(rc), "sqlite3_step FAILED!", failureLevel);
        }
        reply.Text(text);  // copied before the reset
    } else {
        reply.Text({});
    }
    return SendClientData(connection, reply.Data());
}

int Disconnect(NimbrelConnection* /*connection*/, CLIENT_ITEM& /*item*/, const Request&) {
    LogMessage(0, "CLIENT_CODE_DISCONNECT", LOG_TRACE);
    return 0;
}

// The largest removal time of the register; 0 when nothing is marked.
std::int64_t LastRemovalTime(CLIENT_ITEM& item) {
    return QueryNumber(item, item.statements.lastRemoval, std::nullopt, kPrepareFailed,
                       "ProccessReceivedData: sqlite3_step failed!", LOG_ERROR);
}

int GetStats(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request) {
    LogMessage(0, "CLIENT_CODE_GETSTATS", LOG_TRACE);
    const std::uint64_t mark = request.Number();
    NoteClientWalk(item.ClientAddress, mark);
    // The snapshot ends before the reply goes out: a client that has its
    // answer finds the register's write-ahead log free to be reset.
    Reply reply;
    {
        const ReadSnapshot snapshot(item);
        const std::int64_t iLastID =
            QueryNumber(item, item.statements.lastSourceAfter, mark, kPrepareFailed,
                        "ProccessReceivedData: sqlite3_step failed!", LOG_ERROR);
        LogFormat(LOG_TRACE, 0, "ProccessReceivedData: CLIENT_CODE_GETSTATS: iLastID = %llu",
                  ull(iLastID));
        const std::int64_t iDateTimeLastRemovedDoc = LastRemovalTime(item);
        LogFormat(LOG_TRACE, 0,
                  "ProccessReceivedData: CLIENT_CODE_GETSTATS: iDateTimeLastRemovedDoc = %llu",
                  ull(iDateTimeLastRemovedDoc));
        constexpr const char* kSourcesFailed =
            "sqlite3_exec FAILED (SELECT COUNT (*) FROM SourceFiles WHERE SF_ID > %I64u).";
        const std::int64_t iSrcCount = QueryNumber(item, item.statements.sourcesAfter, mark,
                                                   kSourcesFailed, kSourcesFailed, LOG_ERROR);
        LogFormat(LOG_TRACE, 0, "ProccessReceivedData: CLIENT_CODE_GETSTATS: iSrcCount = %llu",
                  ull(iSrcCount));
        constexpr const char* kResultsFailed =
            "sqlite3_exec FAILED (SELECT COUNT (*) FROM RecognizedFiles WHERE SF_ID > %I64u AND "
            "RF_Deleted = 0).";
        const std::int64_t iDstCount = QueryNumber(item, item.statements.resultsAfter, mark,
                                                   kResultsFailed, kResultsFailed, LOG_ERROR);
        LogFormat(LOG_TRACE, 0, "ProccessReceivedData: CLIENT_CODE_GETSTATS: iDstCount = %llu",
                  ull(iDstCount));
        reply.Number(iLastID);
        reply.Number(iSrcCount);
        reply.Number(iDstCount);
        reply.Number(iDateTimeLastRemovedDoc);
    }
    return SendClientData(connection, reply.Data());
}

int SessionStart(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request) {
    LogMessage(0, "CLIENT_CODE_SESSION_START", LOG_TRACE);
    const std::uint64_t iClientID = request.Number();
    NoteClientWalk(item.ClientAddress, iClientID);
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData: CLIENT_CODE_SESSION_START: iClientID = %llu",
              ull(iClientID));
    CloseWalks(item);
    if (Statement(item, item.statements.nextSource, kPrepareFailed) == nullptr) {
        return SendNumber(connection, 0);
    }
    item.pSrcFilesStmt.open = true;
    item.pSrcFilesStmt.after = iClientID;
    LogMessage(0,
               "sqlite3_prepare_v2 \"SELECT SF_ID, SF_FileName, SF_FileDate, SF_Password FROM "
               "SourceFiles WHERE SF_ID >...\" success.",
               LOG_TRACE);
    return SendNumber(connection, 1);
}

int SessionStop(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_SESSION_STOP", LOG_TRACE);
    CloseWalks(item);
    return SendNumber(connection, 1);
}

// Moves the document walk to its next row, keeping what the source-file
// request gives of it; the row's key, or 0 at the end of the walk (which
// closes it: it stays ended), with no walk, or after a failed step.
std::int64_t StepDocumentWalk(CLIENT_ITEM& item) {
    DocumentWalk& walk = item.pSrcFilesStmt;
    if (!walk.open) {
        return 0;
    }
    sqlite3_stmt* statement = Statement(item, item.statements.nextSource, kPrepareFailed);
    if (statement == nullptr) {
        return 0;
    }
    const ResetOnExit reset(statement);
    BindClientNumber(statement, 1, walk.after);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) {
        walk = DocumentWalk{};
        return 0;
    }
    if (rc != SQLITE_ROW) {
        LogMessage(static_cast<std::uint32_t>(rc), "sqlite3_step FAILED!", LOG_ERROR);
        return 0;
    }
    const std::int64_t id = sqlite3_column_int64(statement, 0);
    walk.after = static_cast<std::uint64_t>(id);  // above the mark, so above 0
    walk.fileName = ColumnText(statement, 1);
    walk.fileDate = sqlite3_column_int64(statement, 2);
    walk.password = ColumnText(statement, 3);
    return id;
}

int GetNextDocumentId(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_GETNEXTDOCUMENT_ID", LOG_TRACE);
    if (item.pSrcFilesStmt.open) {
        // The client holds every document up to the one it asks past.
        NoteClientWalk(item.ClientAddress, item.pSrcFilesStmt.after);
    }
    const std::int64_t id = StepDocumentWalk(item);
    if (item.pDstFilesStmt.kind != NameWalk::Kind::None) {
        LogMessage(0, "sqlite3_finalize sqlite3_prepare_v2", LOG_TRACE);
        item.pDstFilesStmt = NameWalk{};
        item.iDstFilesCount = 0;
    }
    OpenNameWalk(item, NameWalk::Kind::Results, static_cast<std::uint64_t>(id),
                 "sqlite3_prepare_v2 failed.");
    item.iDstFileIndex = 0;
    item.iDocumentID = id;
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData: Next document ID: %llu", ull(id));
    return SendNumber(connection, id);
}

int GetSourceFile(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_GETDOCUMENT_SOURCE_FILE", LOG_ERROR);
    if (item.iDocumentID <= 0) {
        return 0;
    }
    const DocumentWalk& walk = item.pSrcFilesStmt;
    if (!walk.open) {
        return SendClientData(connection, {});
    }
    const auto unprotected = DBUnprotectPassword(walk.password);
    if (!unprotected && !item.bPasswordFailureLogged) {
        // Its protected text is not the password: the client gets none.
        item.bPasswordFailureLogged = true;
        LogFormat(LOG_ERROR, 0,
                  "GetSourceFile: the password of document %llu cannot be unprotected on this "
                  "host; it is given as empty.",
                  ull(item.iDocumentID));
    }
    Reply reply;
    reply.Number(walk.fileDate);
    reply.Text(unprotected.value_or(std::u16string()));
    reply.Text(walk.fileName);
    return SendClientData(connection, reply.Data());
}

int GetDestFilesCount(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT", LOG_TRACE);
    if (item.iDocumentID <= 0) {
        return 0;
    }
    constexpr const char* kFailed =
        "sqlite3_exec FAILED (SELECT COUNT (*) FROM RecognizedFiles WHERE SF_ID = %I64u "
        "AND RF_Deleted = 0).";
    const std::int64_t count =
        QueryNumber(item, item.statements.resultsOf, static_cast<std::uint64_t>(item.iDocumentID),
                    kFailed, kFailed, LOG_ERROR);
    item.iDstFilesCount = count;
    return SendNumber(connection, count);
}

int GetNextDestFile(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE", LOG_TRACE);
    if (item.iDocumentID <= 0 || item.iDstFileIndex >= item.iDstFilesCount) {
        return 0;
    }
    const int posted = SendWalkName(connection, item, 1, LOG_ERROR);
    ++item.iDstFileIndex;
    return posted;
}

// Whether the register lists the path as a source or a result file.
bool RegisterListsPath(CLIENT_ITEM& item, std::u16string_view path) {
    sqlite3_stmt* statement = Statement(item, item.statements.listsPath, kPrepareFailed);
    if (statement == nullptr) {
        return false;
    }
    const ResetOnExit reset(statement);
    BindText(statement, 1, path);
    const bool listed = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_clear_bindings(statement);  // the path goes before the statement is used again
    return listed;
}

// The request's path: its characters up to a terminator within
// CLIENT_PATH_MAX + 1 of them; false when it is empty or has none.
bool RequestPath(const Request& request, std::u16string& path) {
    const std::uint32_t available = (request.size - 8) / 2;
    for (std::uint32_t i = 0; i < available && i <= CLIENT_PATH_MAX; ++i) {
        char16_t c = 0;
        std::memcpy(&c, request.data + 8 + 2 * i, sizeof c);
        if (c == u'\0') {
            return !path.empty();
        }
        path.push_back(c);
    }
    return false;
}

constexpr const char* kMalformedPath = "a file path empty or without its terminator";

int GetFileData(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request) {
    LogMessage(0, "CLIENT_CODE_GETDOCUMENT_FILE_DATA", LOG_TRACE);
    std::u16string path;
    const bool wellFormed = RequestPath(request, path);
    if (!wellFormed || !RegisterListsPath(item, path)) {
        if (LogClientRefusal(
                item.ClientAddress, ClientRefusal::MalformedRequest,
                wellFormed ? "a file path the register does not list" : kMalformedPath)) {
            LogMessage(
                0, "ProccessReceivedData: Invalid file path (CLIENT_CODE_GETDOCUMENT_FILE_DATA).",
                LOG_ERROR);
        }
        return 0;
    }
    if (LogWanted(LOG_TRACE)) {
        LogMessageW((u"Request filed data: " + path).c_str(), LOG_TRACE);
    }
    if (!item.hFile.Open(path)) {
        LogMessage(item.hFile.LastError(),
                   "ProccessReceivedData: OpanFile failed (CLIENT_CODE_GETDOCUMENT_FILE_DATA).",
                   LOG_ERROR);
        return SendNumber(connection, 0);
    }
    item.Status = CLIENT_STATUS_DATA_SENDING;
    item.iFileSize = item.hFile.Size();
    item.iFileSent = 0;
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData: Requested file size: %llu", ull(item.iFileSize));
    constexpr std::uint32_t kSizeBytes = sizeof item.iFileSize;
    if (item.iFileSize <= 0 || item.iFileSize > CLIENT_BUFFER_SIZE - kSizeBytes) {
        return SendNumber(connection, item.iFileSize);
    }
    // A file that fits behind its size reply goes out with it in one send,
    // as the client reads them in one stream: a small file costs one send,
    // not two, and larger ones keep their whole chunks. A failed read is met
    // again, and logged, when the next chunk is read.
    std::memcpy(item.BufferData.get(), &item.iFileSize, kSizeBytes);
    const auto got = ReadFileChunk(
        item, std::span(item.BufferData.get() + kSizeBytes, CLIENT_BUFFER_SIZE - kSizeBytes));
    return PostClientBuffer(connection, static_cast<std::uint32_t>(kSizeBytes + got.value_or(0)));
}

int RemoveStart(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request) {
    LogMessage(0, "CLIENT_CODE_SESSION_REMOVE_START", LOG_TRACE);
    const std::uint64_t time = request.Number();
    const std::int64_t latest = LastRemovalTime(item);
    const std::int64_t count =
        QueryNumber(item, item.statements.removedSince, time, "sqlite3_exec FAILED!",
                    "sqlite3_exec FAILED!", LOG_TRACE);
    OpenNameWalk(item, NameWalk::Kind::Removed, time, kPrepareFailed);
    Reply reply;
    reply.Number(count);
    reply.Number(latest);
    return SendClientData(connection, reply.Data());
}

int RemoveStop(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_SESSION_REMOVE_STOP", LOG_TRACE);
    if (item.pDstFilesStmt.kind != NameWalk::Kind::None) {
        LogMessage(0, "sqlite3_finalize pDstFilesStmt", LOG_TRACE);
        item.pDstFilesStmt = NameWalk{};
    }
    return SendNumber(connection, 1);
}

int RemoveGetNextDocument(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT", LOG_TRACE);
    return SendWalkName(connection, item, 0, LOG_TRACE);
}

int CheckingStart(NimbrelConnection* connection, CLIENT_ITEM& /*item*/, const Request&) {
    LogMessage(0, "CLIENT_CODE_CHECKING_START", LOG_TRACE);
    SetDbCheckStartEvent();
    return SendNumber(connection, 1);
}

// An operator's request: a run now that the removal limit lets through once.
int CheckingStartForced(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_CHECKING_START_FORCED", LOG_TRACE);
    const auto& a = item.ClientAddress;
    LogFormat(LOG_INFO, 0,
              "Client %d.%d.%d.%d asked for a register check let through the removal limit.", a[0],
              a[1], a[2], a[3]);
    SetDbCheckStartForced();
    return SendNumber(connection, 1);
}

int CheckingGetStartedFlag(NimbrelConnection* connection, CLIENT_ITEM& /*item*/, const Request&) {
    LogMessage(0, "CLIENT_CODE_CHECKING_GET_STARTED_FLAG", LOG_TRACE);
    return SendNumber(connection, DbCheckState().bStarted != 0 ? 1 : 0);
}

int CheckingGetRecordsCount(NimbrelConnection* connection, CLIENT_ITEM& /*item*/, const Request&) {
    LogMessage(0, "CLIENT_CODE_CHECKING_GET_RECORDS_COUNT", LOG_TRACE);
    return SendNumber(connection, DbCheckState().iRecordsCount);
}

int CheckingGetRemovedRecordsCount(NimbrelConnection* connection, CLIENT_ITEM& /*item*/,
                                   const Request&) {
    LogMessage(0, "CLIENT_CODE_CHECKING_GET_REMOVED_RECORDS_COUNT", LOG_TRACE);
    return SendNumber(connection, DbCheckState().iRemovedRecordsCount);
}

int CheckingGetCurrentRecord(NimbrelConnection* connection, CLIENT_ITEM& /*item*/, const Request&) {
    LogMessage(0, "CLIENT_CODE_CHECKING_GET_CURRENT_RECORD", LOG_TRACE);
    return SendNumber(connection, DbCheckState().iCurrentRecord);
}

int CheckingStop(NimbrelConnection* connection, CLIENT_ITEM& /*item*/, const Request&) {
    LogMessage(0, "CLIENT_CODE_CHECKING_STOP", LOG_TRACE);
    SetDbCheckStopEvent();
    return SendNumber(connection, 1);
}

// The agent's status for operators: its length, then the document. Unlike
// the other replies it is built on the heap: it is asked for rarely, by hand.
int AgentStatus(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_AGENT_STATUS", LOG_TRACE);
    static_assert(8 + AGENT_STATUS_MAX_BYTES <= CLIENT_BUFFER_SIZE);
    const std::string document = AgentStatusDocument(item.pDB.get(), AGENT_STATUS_MAX_BYTES);
    if (document.empty()) {
        return 0;
    }
    std::vector<std::byte> reply(8 + document.size());
    const std::int64_t length = static_cast<std::int64_t>(document.size());
    std::memcpy(reply.data(), &length, sizeof length);
    std::memcpy(reply.data() + 8, document.data(), document.size());
    return SendClientData(connection, reply);
}

// An operator's request: what the register holds of a path, and whether the
// file's times fall in a capture gap. Read only; the path is a bound value.
int Locate(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request) {
    LogMessage(0, "CLIENT_CODE_LOCATE", LOG_TRACE);
    std::u16string path;
    if (!RequestPath(request, path)) {
        if (LogClientRefusal(item.ClientAddress, ClientRefusal::MalformedRequest, kMalformedPath)) {
            LogMessage(0, "ProccessReceivedData: Invalid file path (CLIENT_CODE_LOCATE).",
                       LOG_ERROR);
        }
        return 0;
    }
    std::optional<LocateResult> located;
    {
        const ReadSnapshot snapshot(item);
        located = LocateInRegister(item.pDB.get(), path, platform::UtcNowMs());
    }
    if (!located) {
        LogMessage(0, "ProccessReceivedData: the register could not be read (CLIENT_CODE_LOCATE).",
                   LOG_ERROR);
        return 0;
    }
    Reply reply;
    reply.Number(static_cast<std::int64_t>(located->as));
    reply.Number(located->documentId);
    reply.Number(located->since);
    reply.Number(static_cast<std::int64_t>(located->file));
    reply.Number(located->fileWriteUtcMs);
    reply.Number(located->gap ? located->gap->id : 0);
    reply.Number(located->gap ? located->gap->startUtcMs : 0);
    reply.Number(located->gap ? located->gap->endUtcMs.value_or(0) : 0);
    return SendClientData(connection, reply.Data());
}

// What follows a request's code.
enum class Argument {
    None,    // nothing: the request is its 8 bytes
    Number,  // a 64-bit number: 16 bytes
    Path,    // UTF-16 text up to its terminator
};

// Where a request is answered: at once on the connection's thread, or on the
// work pool when it may read many rows; or, for one that counts the ids past
// its number, by how many lie between that number and the newest id.
enum class Cost { Quick, ManyRows, IdsPastNumber };

// Each code with its argument and its handler: the one place that knows both
// how long a request is and who answers it.
struct RequestKind {
    std::uint64_t code;
    Argument argument;
    int (*handler)(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request);
    Cost cost = Cost::Quick;
};

constexpr RequestKind kRequests[] = {
    {CLIENT_CODE_DISCONNECT, Argument::None, Disconnect},
    {CLIENT_CODE_GETSTATS, Argument::Number, GetStats, Cost::IdsPastNumber},
    {CLIENT_CODE_SESSION_START, Argument::Number, SessionStart},
    {CLIENT_CODE_SESSION_STOP, Argument::None, SessionStop},
    {CLIENT_CODE_GETNEXTDOCUMENT_ID, Argument::None, GetNextDocumentId},
    {CLIENT_CODE_GETDOCUMENT_SOURCE_FILE, Argument::None, GetSourceFile},
    {CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT, Argument::None, GetDestFilesCount},
    {CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE, Argument::None, GetNextDestFile},
    {CLIENT_CODE_GETDOCUMENT_FILE_DATA, Argument::Path, GetFileData},
    {CLIENT_CODE_SESSION_REMOVE_START, Argument::Number, RemoveStart, Cost::ManyRows},
    {CLIENT_CODE_SESSION_REMOVE_STOP, Argument::None, RemoveStop},
    {CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT, Argument::None, RemoveGetNextDocument},
    {CLIENT_CODE_CHECKING_START, Argument::None, CheckingStart},
    {CLIENT_CODE_CHECKING_GET_STARTED_FLAG, Argument::None, CheckingGetStartedFlag},
    {CLIENT_CODE_CHECKING_GET_RECORDS_COUNT, Argument::None, CheckingGetRecordsCount},
    {CLIENT_CODE_CHECKING_GET_REMOVED_RECORDS_COUNT, Argument::None,
     CheckingGetRemovedRecordsCount},
    {CLIENT_CODE_CHECKING_GET_CURRENT_RECORD, Argument::None, CheckingGetCurrentRecord},
    {CLIENT_CODE_CHECKING_STOP, Argument::None, CheckingStop},
    {CLIENT_CODE_CHECKING_START_FORCED, Argument::None, CheckingStartForced},
    {CLIENT_CODE_AGENT_STATUS, Argument::None, AgentStatus},
    {CLIENT_CODE_LOCATE, Argument::Path, Locate},
};

// The code's entry; null for a code the protocol does not have.
const RequestKind* FindRequest(std::uint64_t code) {
    for (const RequestKind& kind : kRequests) {
        if (kind.code == code) {
            return &kind;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::uint32_t> RequestLength(const std::byte* data, std::uint32_t size) {
    if (size < 8) {
        return std::nullopt;
    }
    // A code the protocol does not have is 8 bytes, for the dispatcher to refuse.
    const RequestKind* kind = FindRequest(ReadU64(data));
    switch (kind == nullptr ? Argument::None : kind->argument) {
        case Argument::None:
            return 8;
        case Argument::Number:
            return size >= 16 ? std::optional<std::uint32_t>(16) : std::nullopt;
        case Argument::Path: {
            const std::uint32_t limit = 8 + 2 * (CLIENT_PATH_MAX + 1);
            for (std::uint32_t offset = 8; offset + 2 <= size && offset < limit; offset += 2) {
                if (data[offset] == std::byte{0} && data[offset + 1] == std::byte{0}) {
                    return offset + 2;
                }
            }
            // No terminator where a path may end: whatever came is this one
            // invalid request, for the dispatcher to refuse as such (not as a
            // second request behind it).
            return size >= limit ? std::optional<std::uint32_t>(size) : std::nullopt;
        }
    }
    return 8;
}

bool RequestReadsManyRows(const std::byte* data, std::uint32_t size,
                          std::int64_t statsInlineRange) {
    const RequestKind* kind = size >= 8 ? FindRequest(ReadU64(data)) : nullptr;
    if (kind == nullptr || kind->cost == Cost::Quick) {
        return false;
    }
    if (kind->cost == Cost::ManyRows || size < 16) {
        return true;
    }
    // Unknown until the writer has opened the register: then it may be large.
    const std::optional<std::int64_t> newest = ReadNewestDocumentId();
    if (!newest) {
        return true;
    }
    const std::uint64_t mark = ReadU64(data + 8);
    const std::uint64_t past = *newest > 0 && mark < static_cast<std::uint64_t>(*newest)
                                   ? static_cast<std::uint64_t>(*newest) - mark
                                   : 0;
    return statsInlineRange <= 0 || past >= static_cast<std::uint64_t>(statsInlineRange);
}

int ProccessReceivedData(NimbrelConnection* connection, const std::byte* data, std::uint32_t size) {
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData. Data size: %u", size);
    CLIENT_ITEM* item = ClientItem(connection);
    if (item == nullptr || item->Status != CLIENT_STATUS_WAIT_CODE) {
        return 0;
    }
    LogMessage(0, "ProccessReceivedData: Client status: CLIENT_STATUS_WAIT_CODE.", LOG_TRACE);
    if (size < 8) {
        return 0;
    }
    const std::uint64_t code = ReadU64(data);
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData: Client code: %llu", ull(code));
    const RequestKind* kind = FindRequest(code);
    if (kind == nullptr) {
        char detail[48];
        std::snprintf(detail, sizeof detail, "code %llu", ull(code));
        LogClientRefusal(item->ClientAddress, ClientRefusal::UnknownRequest, detail);
        return 0;
    }
    // A request is whole before it gets here, so its argument is there to read.
    return kind->handler(connection, *item, Request{data, size});
}

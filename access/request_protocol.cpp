#include "access/request_protocol.h"

#include "access/client_item.h"
#include "access/client_replies.h"
#include "common/log/log.h"
#include "register/database_clear.h"
#include "register/register_db.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <sqlite3.h>
#include <string>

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
    std::array<std::byte, 8 + 2 * 2 * (CLIENT_PATH_MAX + 1)> bytes_{};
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

template <typename... Args>
std::string Sql(const char* format, Args... args) {
    char sql[256];
    std::snprintf(sql, sizeof sql, format, args...);
    return sql;
}

using ull = unsigned long long;

void CloseWalks(CLIENT_ITEM& item) {
    if (item.pSrcFilesStmt) {
        LogMessage(0, "sqlite3_finalize pSrcFilesStmt", LOG_TRACE);
        item.pSrcFilesStmt.reset();
    }
    if (item.pDstFilesStmt) {
        LogMessage(0, "sqlite3_finalize pDstFilesStmt", LOG_TRACE);
        item.pDstFilesStmt.reset();
    }
    item.iDstFilesCount = 0;
}

// Steps a walk once and gives column `column` as text; an empty text at the
// end of the walk, with no walk, or after a failed step (logged). A walk that
// reaches its end is released: SQLite would start it over on the next step.
int SendWalkName(NimbrelConnection* connection, RegisterStatement& walk, int column,
                 std::uint32_t failureLevel) {
    Reply reply;
    std::u16string_view text;
    if (walk) {
        const int rc = sqlite3_step(walk.get());
        if (rc == SQLITE_ROW) {
            text = ColumnText(walk.get(), column);
        } else if (rc == SQLITE_DONE) {
            walk.reset();
        } else {
            LogMessage(static_cast<std::uint32_t>(rc), "sqlite3_step FAILED!", failureLevel);
        }
    }
    reply.Text(text);
    return SendClientData(connection, reply.Data());
}

int Disconnect(NimbrelConnection* /*connection*/, CLIENT_ITEM& /*item*/, const Request&) {
    LogMessage(0, "CLIENT_CODE_DISCONNECT", LOG_TRACE);
    return 0;
}

int GetStats(NimbrelConnection* connection, CLIENT_ITEM& /*item*/, const Request& request) {
    LogMessage(0, "CLIENT_CODE_GETSTATS", LOG_TRACE);
    const std::uint64_t mark = request.Number();
    const std::int64_t iLastID = QueryValueByStep(
        connection,
        Sql("SELECT MAX(SF_ID) FROM SourceFiles WHERE SF_ID > %llu;", ull(mark)).c_str());
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData: CLIENT_CODE_GETSTATS: iLastID = %llu",
              ull(iLastID));
    const std::int64_t iDateTimeLastRemovedDoc = QueryValueByStep(
        connection, "SELECT MAX(RF_DeletedDateTime) FROM RecognizedFiles WHERE RF_Deleted = 1;");
    LogFormat(LOG_TRACE, 0,
              "ProccessReceivedData: CLIENT_CODE_GETSTATS: iDateTimeLastRemovedDoc = %llu",
              ull(iDateTimeLastRemovedDoc));
    std::int64_t iSrcCount = 0;
    QueryValueByExec(
        connection, Sql("SELECT COUNT (*) FROM SourceFiles WHERE SF_ID > %llu;", ull(mark)).c_str(),
        &iSrcCount, "sqlite3_exec FAILED (SELECT COUNT (*) FROM SourceFiles WHERE SF_ID > %I64u).",
        LOG_ERROR);
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData: CLIENT_CODE_GETSTATS: iSrcCount = %llu",
              ull(iSrcCount));
    std::int64_t iDstCount = 0;
    QueryValueByExec(
        connection,
        Sql("SELECT COUNT (*) FROM RecognizedFiles WHERE SF_ID > %llu AND RF_Deleted = 0;",
            ull(mark))
            .c_str(),
        &iDstCount,
        "sqlite3_exec FAILED (SELECT COUNT (*) FROM RecognizedFiles WHERE SF_ID > %I64u AND "
        "RF_Deleted = 0).",
        LOG_ERROR);
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData: CLIENT_CODE_GETSTATS: iDstCount = %llu",
              ull(iDstCount));
    Reply reply;
    reply.Number(iLastID);
    reply.Number(iSrcCount);
    reply.Number(iDstCount);
    reply.Number(iDateTimeLastRemovedDoc);
    return SendClientData(connection, reply.Data());
}

int SessionStart(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request) {
    LogMessage(0, "CLIENT_CODE_SESSION_START", LOG_TRACE);
    const std::uint64_t iClientID = request.Number();
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData: CLIENT_CODE_SESSION_START: iClientID = %llu",
              ull(iClientID));
    CloseWalks(item);
    item.pSrcFilesStmt = PrepareOrLog(
        item.pDB.get(),
        Sql("SELECT SF_ID, SF_FileName, SF_FileDate, SF_Password FROM SourceFiles WHERE SF_ID > "
            "%llu;",
            ull(iClientID)),
        "ProccessReceivedData: sqlite3_prepare_v2 failed!");
    if (!item.pSrcFilesStmt) {
        return SendNumber(connection, 0);
    }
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

int GetNextDocumentId(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_GETNEXTDOCUMENT_ID", LOG_TRACE);
    std::int64_t id = 0;
    if (item.pSrcFilesStmt) {
        const int rc = sqlite3_step(item.pSrcFilesStmt.get());
        if (rc == SQLITE_ROW) {
            id = sqlite3_column_int64(item.pSrcFilesStmt.get(), 0);
        } else if (rc == SQLITE_DONE) {
            // The walk has ended and stays ended: stepped again, SQLite would
            // start it over and hand the client its documents a second time.
            item.pSrcFilesStmt.reset();
        }
    }
    if (item.pDstFilesStmt) {
        LogMessage(0, "sqlite3_finalize sqlite3_prepare_v2", LOG_TRACE);
        item.pDstFilesStmt.reset();
        item.iDstFilesCount = 0;
    }
    item.pDstFilesStmt = PrepareOrLog(
        item.pDB.get(),
        Sql("SELECT RF_ID, RF_FileName FROM RecognizedFiles WHERE SF_ID = %llu AND RF_Deleted = 0;",
            ull(id)),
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
    if (!item.pSrcFilesStmt) {
        return SendClientData(connection, {});
    }
    sqlite3_stmt* walk = item.pSrcFilesStmt.get();
    const std::u16string_view name = ColumnText(walk, 1);
    const std::int64_t date = sqlite3_column_int64(walk, 2);
    const auto unprotected = DBUnprotectPassword(ColumnText(walk, 3));
    if (!unprotected && !item.bPasswordFailureLogged) {
        // Its protected text is not the password: the client gets none.
        item.bPasswordFailureLogged = true;
        LogFormat(LOG_ERROR, 0,
                  "GetSourceFile: the password of document %llu cannot be unprotected on this "
                  "host; it is given as empty.",
                  ull(item.iDocumentID));
    }
    const std::u16string password = unprotected.value_or(std::u16string());
    Reply reply;
    reply.Number(date);
    reply.Text(password);
    reply.Text(name);
    return SendClientData(connection, reply.Data());
}

int GetDestFilesCount(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT", LOG_TRACE);
    if (item.iDocumentID <= 0) {
        return 0;
    }
    std::int64_t count = 0;
    QueryValueByExec(
        connection,
        Sql("SELECT COUNT (*) FROM RecognizedFiles WHERE SF_ID = %llu AND RF_Deleted = 0;",
            ull(item.iDocumentID))
            .c_str(),
        &count,
        "sqlite3_exec FAILED (SELECT COUNT (*) FROM RecognizedFiles WHERE SF_ID = %I64u "
        "AND RF_Deleted = 0).",
        LOG_ERROR);
    item.iDstFilesCount = count;
    return SendNumber(connection, count);
}

int GetNextDestFile(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE", LOG_TRACE);
    if (item.iDocumentID <= 0 || item.iDstFileIndex >= item.iDstFilesCount) {
        return 0;
    }
    const int posted = SendWalkName(connection, item.pDstFilesStmt, 1, LOG_ERROR);
    ++item.iDstFileIndex;
    return posted;
}

// Whether the register lists the path as a source or a result file.
bool RegisterListsPath(CLIENT_ITEM& item, std::u16string_view path) {
    const RegisterStatement statement =
        PrepareOrLog(item.pDB.get(),
                     "SELECT 1 FROM SourceFiles WHERE SF_FileName = ?1 UNION ALL "
                     "SELECT 1 FROM RecognizedFiles WHERE RF_FileName = ?1 LIMIT 1;",
                     "ProccessReceivedData: sqlite3_prepare_v2 failed!");
    if (!statement) {
        return false;
    }
    BindText(statement.get(), 1, path);
    return sqlite3_step(statement.get()) == SQLITE_ROW;
}

int GetFileData(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request) {
    LogMessage(0, "CLIENT_CODE_GETDOCUMENT_FILE_DATA", LOG_TRACE);
    // The path's characters, up to a terminator within CLIENT_PATH_MAX + 1 of them.
    const std::uint32_t available = (request.size - 8) / 2;
    std::u16string path;
    bool terminated = false;
    for (std::uint32_t i = 0; i < available && i <= CLIENT_PATH_MAX; ++i) {
        char16_t c = 0;
        std::memcpy(&c, request.data + 8 + 2 * i, sizeof c);
        if (c == u'\0') {
            terminated = true;
            break;
        }
        path.push_back(c);
    }
    if (!terminated || path.empty() || !RegisterListsPath(item, path)) {
        LogMessage(0,
                   "ProccessReceivedData: Invalid file path (CLIENT_CODE_GETDOCUMENT_FILE_DATA).",
                   LOG_ERROR);
        return 0;
    }
    LogMessageW((u"Request filed data: " + path).c_str(), LOG_TRACE);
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
    return SendNumber(connection, item.iFileSize);
}

int RemoveStart(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request) {
    LogMessage(0, "CLIENT_CODE_SESSION_REMOVE_START", LOG_TRACE);
    const std::uint64_t time = request.Number();
    const std::int64_t latest = QueryValueByStep(
        connection, "SELECT MAX(RF_DeletedDateTime) FROM RecognizedFiles WHERE RF_Deleted = 1;");
    std::int64_t count = 0;
    QueryValueByExec(
        connection,
        Sql("SELECT COUNT (*) FROM RecognizedFiles WHERE RF_Deleted = 1 AND RF_DeletedDateTime >= "
            "%llu;",
            ull(time))
            .c_str(),
        &count, "sqlite3_exec FAILED!", LOG_TRACE);
    item.pDstFilesStmt.reset();
    item.pDstFilesStmt = PrepareOrLog(item.pDB.get(),
                                      Sql("SELECT RF_FileName FROM RecognizedFiles WHERE "
                                          "RF_Deleted = 1 AND RF_DeletedDateTime >= %llu;",
                                          ull(time)),
                                      "ProccessReceivedData: sqlite3_prepare_v2 failed!");
    Reply reply;
    reply.Number(count);
    reply.Number(latest);
    return SendClientData(connection, reply.Data());
}

int RemoveStop(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_SESSION_REMOVE_STOP", LOG_TRACE);
    if (item.pDstFilesStmt) {
        LogMessage(0, "sqlite3_finalize pDstFilesStmt", LOG_TRACE);
        item.pDstFilesStmt.reset();
    }
    return SendNumber(connection, 1);
}

int RemoveGetNextDocument(NimbrelConnection* connection, CLIENT_ITEM& item, const Request&) {
    LogMessage(0, "CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT", LOG_TRACE);
    return SendWalkName(connection, item.pDstFilesStmt, 0, LOG_TRACE);
}

int CheckingStart(NimbrelConnection* connection, CLIENT_ITEM& /*item*/, const Request&) {
    LogMessage(0, "CLIENT_CODE_CHECKING_START", LOG_TRACE);
    SetDbCheckStartEvent();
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

// What follows a request's code.
enum class Argument {
    None,    // nothing: the request is its 8 bytes
    Number,  // a 64-bit number: 16 bytes
    Path,    // UTF-16 text up to its terminator
};

// Each code with its argument and its handler: the one place that knows both
// how long a request is and who answers it.
struct RequestKind {
    std::uint64_t code;
    Argument argument;
    int (*handler)(NimbrelConnection* connection, CLIENT_ITEM& item, const Request& request);
};

constexpr RequestKind kRequests[] = {
    {CLIENT_CODE_DISCONNECT, Argument::None, Disconnect},
    {CLIENT_CODE_GETSTATS, Argument::Number, GetStats},
    {CLIENT_CODE_SESSION_START, Argument::Number, SessionStart},
    {CLIENT_CODE_SESSION_STOP, Argument::None, SessionStop},
    {CLIENT_CODE_GETNEXTDOCUMENT_ID, Argument::None, GetNextDocumentId},
    {CLIENT_CODE_GETDOCUMENT_SOURCE_FILE, Argument::None, GetSourceFile},
    {CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT, Argument::None, GetDestFilesCount},
    {CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE, Argument::None, GetNextDestFile},
    {CLIENT_CODE_GETDOCUMENT_FILE_DATA, Argument::Path, GetFileData},
    {CLIENT_CODE_SESSION_REMOVE_START, Argument::Number, RemoveStart},
    {CLIENT_CODE_SESSION_REMOVE_STOP, Argument::None, RemoveStop},
    {CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT, Argument::None, RemoveGetNextDocument},
    {CLIENT_CODE_CHECKING_START, Argument::None, CheckingStart},
    {CLIENT_CODE_CHECKING_GET_STARTED_FLAG, Argument::None, CheckingGetStartedFlag},
    {CLIENT_CODE_CHECKING_GET_RECORDS_COUNT, Argument::None, CheckingGetRecordsCount},
    {CLIENT_CODE_CHECKING_GET_REMOVED_RECORDS_COUNT, Argument::None,
     CheckingGetRemovedRecordsCount},
    {CLIENT_CODE_CHECKING_GET_CURRENT_RECORD, Argument::None, CheckingGetCurrentRecord},
    {CLIENT_CODE_CHECKING_STOP, Argument::None, CheckingStop},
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
        return 0;
    }
    // A request is whole before it gets here, so its argument is there to read.
    return kind->handler(connection, *item, Request{data, size});
}

/*
 * Posts replies and reads single numbers for one client connection, whose item lives in the
 * connection's slot. SendClientData copies a reply into the item's fixed buffer, and
 * PostClientBuffer posts it. While the request is answered on the work pool, only the size is kept
 * in iReplySize, for the work-done callback to post. ReadFileChunk fills a buffer from the
 * streamed file and advances iFileSent. QueryNumber steps a cached statement once and resets it.
 */
#include "access/client_replies.h"

#include "access/client_item.h"
#include "netlib/nimbrel.h"
#include "platform/socket_error.h"
#include "register/register_db.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sqlite3.h>

CLIENT_ITEM* ClientItem(NimbrelConnection* connection) {
    return connection == nullptr ? nullptr : static_cast<CLIENT_ITEM*>(connection->pSlot);
}

int SendClientData(NimbrelConnection* connection, std::span<const std::byte> data) {
    LogFormat(LOG_TRACE, 0, "SendClientData. DataSize = %u", static_cast<unsigned>(data.size()));
    CLIENT_ITEM* item = ClientItem(connection);
    // A reply larger than the buffer is neither copied nor posted; 0 is returned.
    if (item == nullptr || data.size() > CLIENT_BUFFER_SIZE) {
        return 0;
    }
    if (!data.empty()) {
        std::memcpy(item->BufferData.get(), data.data(), data.size());
    }
    return PostClientBuffer(connection, static_cast<std::uint32_t>(data.size()));
}

int PostClientBuffer(NimbrelConnection* connection, std::uint32_t size) {
    CLIENT_ITEM* item = ClientItem(connection);
    if (item == nullptr || size > CLIENT_BUFFER_SIZE) {
        return 0;
    }
    // The post is left to the work-done callback; 1 says the reply is ready.
    if (item->bAnsweringOnWorkPool) {
        item->iReplySize = size;
        return 1;
    }
    const std::int32_t rc = Nimbrel_PostSend(connection, item->BufferData.get(), size, 0, 1);
    if (rc == 0) {
        return 1;
    }
    LogMessage(static_cast<std::uint32_t>(rc), "SendClientData: PostSend() failed.", LOG_ERROR);
    LogMessage(platform::LastSocketError(), "SendClientData: PostSend() failed. SocketError.",
               LOG_ERROR);
    return 0;
}

std::optional<std::size_t> ReadFileChunk(CLIENT_ITEM& item, std::span<std::byte> room) {
    // The smaller of the room and what remains of the announced size. With size 40000 and 32768
    // sent, a 32768-byte room takes 7232, so no bytes go past iFileSize.
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(room.size()), item.iFileSize - item.iFileSent));
    const auto got = item.hFile.Read(room.first(wanted));
    // Only a positive read advances iFileSent; a zero-byte or failed read leaves it.
    if (got && *got > 0) {
        item.iFileSent += static_cast<std::int64_t>(*got);
        LogMessage(static_cast<std::uint32_t>(*got), "OnSend: Readed file data size: ", LOG_TRACE);
    }
    return got;
}

int BindClientNumber(sqlite3_stmt* statement, int index, std::uint64_t value) {
    // Above INT64_MAX the value is bound as a real, as SQLite reads such a literal. 2^63 is then
    // compared as a large positive number instead of wrapping to a negative key.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return sqlite3_bind_double(statement, index, static_cast<double>(value));
    }
    return sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value));
}

std::int64_t QueryNumber(CLIENT_ITEM& item, CachedStatement& query,
                         std::optional<std::uint64_t> value, const char* prepareFailure,
                         const char* stepFailure, std::uint32_t level) {
    // No register handle gives 0, with nothing logged.
    if (!item.pDB) {
        return 0;
    }
    int rc = SQLITE_OK;
    sqlite3_stmt* statement = query.Get(item.pDB.get(), rc);
    if (statement == nullptr) {
        LogMessage(static_cast<std::uint32_t>(rc), prepareFailure, level);
        return 0;
    }
    if (value) {
        BindClientNumber(statement, 1, *value);
    }
    std::int64_t number = 0;
    const int step = sqlite3_step(statement);
    // SQLITE_DONE leaves 0 unlogged; a NULL column also reads as 0.
    if (step == SQLITE_ROW) {
        number = sqlite3_column_int64(statement, 0);
    } else if (step != SQLITE_DONE) {
        LogMessage(static_cast<std::uint32_t>(step), stepFailure, level);
    }
    // Reached on every path past a successful prepare, so the statement holds no read snapshot
    // once this returns.
    sqlite3_reset(statement);
    return number;
}

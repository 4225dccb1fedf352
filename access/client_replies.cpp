#include "access/client_replies.h"

#include "access/client_item.h"
#include "netlib/nimbrel.h"
#include "platform/socket_error.h"
#include "register/register_db.h"

#include <cstring>
#include <limits>
#include <sqlite3.h>

CLIENT_ITEM* ClientItem(NimbrelConnection* connection) {
    return connection == nullptr ? nullptr : static_cast<CLIENT_ITEM*>(connection->pSlot);
}

int SendClientData(NimbrelConnection* connection, std::span<const std::byte> data) {
    LogFormat(LOG_TRACE, 0, "SendClientData. DataSize = %u", static_cast<unsigned>(data.size()));
    CLIENT_ITEM* item = ClientItem(connection);
    if (item == nullptr || data.size() > CLIENT_BUFFER_SIZE) {
        return 0;
    }
    if (!data.empty()) {
        std::memcpy(item->BufferData.get(), data.data(), data.size());
    }
    if (item->bAnsweringOnWorkPool) {
        item->iReplySize = static_cast<std::uint32_t>(data.size());
        return 1;
    }
    const std::int32_t rc = Nimbrel_PostSend(connection, item->BufferData.get(),
                                             static_cast<std::uint32_t>(data.size()), 0, 1);
    if (rc == 0) {
        return 1;
    }
    LogMessage(static_cast<std::uint32_t>(rc), "SendClientData: PostSend() failed.", LOG_ERROR);
    LogMessage(platform::LastSocketError(), "SendClientData: PostSend() failed. SocketError.",
               LOG_ERROR);
    return 0;
}

int BindClientNumber(sqlite3_stmt* statement, int index, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return sqlite3_bind_double(statement, index, static_cast<double>(value));
    }
    return sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value));
}

std::int64_t QueryNumber(CLIENT_ITEM& item, CachedStatement& query,
                         std::optional<std::uint64_t> value, const char* prepareFailure,
                         const char* stepFailure, std::uint32_t level) {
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
    if (step == SQLITE_ROW) {
        number = sqlite3_column_int64(statement, 0);
    } else if (step != SQLITE_DONE) {
        LogMessage(static_cast<std::uint32_t>(step), stepFailure, level);
    }
    sqlite3_reset(statement);
    return number;
}

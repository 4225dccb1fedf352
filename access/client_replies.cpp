#include "access/client_replies.h"

#include "access/client_item.h"
#include "netlib/nimbrel.h"
#include "platform/socket_error.h"
#include "register/register_db.h"

#include <cstring>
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

std::int64_t QueryValueByStep(NimbrelConnection* connection, const char* sql) {
    CLIENT_ITEM* item = ClientItem(connection);
    if (item == nullptr || !item->pDB) {
        return 0;
    }
    const RegisterStatement statement =
        PrepareOrLog(item->pDB.get(), sql, "ProccessReceivedData: sqlite3_prepare_v2 failed!");
    if (!statement) {
        return 0;
    }
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_ROW) {
        return sqlite3_column_int64(statement.get(), 0);
    }
    if (step != SQLITE_DONE) {
        LogMessage(static_cast<std::uint32_t>(step), "ProccessReceivedData: sqlite3_step failed!",
                   LOG_ERROR);
    }
    return 0;
}

void QueryValueByExec(NimbrelConnection* connection, const char* sql, std::int64_t* target,
                      const char* failureMessage, std::uint32_t failureLevel) {
    CLIENT_ITEM* item = ClientItem(connection);
    if (item == nullptr || !item->pDB) {
        return;
    }
    const int rc = sqlite3_exec(item->pDB.get(), sql, DBCountCallback, target, nullptr);
    if (rc != SQLITE_OK) {
        LogMessage(static_cast<std::uint32_t>(rc), failureMessage, failureLevel);
    }
}

/*
 * Implements the callbacks the network library calls for each access-server connection. AddConnect
 * admits an allowed peer, builds its CLIENT_ITEM (buffer and register handle) and stores it in the
 * connection's slot. OnRecv gathers bytes until RequestLength finds a whole request and sets aside
 * any bytes behind it. Answer then either handles the request at once or posts it to the work
 * pool, where OnWork answers it and OnWorkDone sends the reply. After each send, OnSend streams
 * the next chunk of a file or calls NextRequest, which answers a held request or posts the next
 * receive. OnDisconnect frees the item.
 */
#include "access/client_connections.h"

#include "access/allowed_clients.h"
#include "access/client_item.h"
#include "access/client_replies.h"
#include "access/client_refusals.h"
#include "access/request_protocol.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "netlib/nimbrel.h"
#include "platform/open_files.h"
#include "register/register_db.h"
#include "register/register_path.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <memory>
#include <new>
#include <sqlite3.h>
#include <string>

namespace {

// Counter behind NextSequenceNumber, which ignores its argument and returns the incremented value,
// so the first number handed out is 1.
std::atomic<std::uint32_t> g_SequenceNumber{0};
// Set at the server's start, read by its threads.
std::atomic<std::int64_t> g_StatsInlineRange{CLIENT_STATS_INLINE_RANGE_DEFAULT};

// The format takes the client's address as four %d.
void LogAddress(const char* format, const NimbrelConnection* connection, std::uint32_t level)
    PLATFORM_PRINTF_FORMAT(1, 0);
void LogAddress(const char* format, const NimbrelConnection* connection, std::uint32_t level) {
    const auto& a = connection->ClientAddress;
    LogFormat(level, 0, format, a[0], a[1], a[2], a[3]);
}

// After a failed open: says so when the process ran out of descriptors, the
// cause that the failure's own message does not name.
void LogShortage(const char* what) {
    // Logs nothing when no descriptor shortage is found.
    if (const auto shortage = platform::DescriptorShortage()) {
        LogFormat(LOG_ERROR, 0, "%s: %s.", what, shortage->c_str());
    }
}

// Answers one whole request, from BufferData or from the held requests: one
// that may read many rows on the work pool (OnWork), the rest at once.
int Answer(NimbrelConnection* connection, const std::byte* request, std::uint32_t size) {
    // A request for more than g_StatsInlineRange rows is left to the pool: its pointer and size
    // are kept in the item for OnWork, and this call returns once the work is posted.
    if (RequestReadsManyRows(request, size, g_StatsInlineRange)) {
        CLIENT_ITEM& item = *ClientItem(connection);
        item.pWorkRequest = request;
        item.iWorkRequestSize = size;
        const std::int32_t rc = Nimbrel_PostWork(connection);
        if (rc != 0) {
            LogMessage(static_cast<std::uint32_t>(rc), "OnRecv: PostWork() failed.", LOG_ERROR);
            return 0;
        }
        return 1;
    }
    if (ProccessReceivedData(connection, request, size) == 0) {
        LogMessage(0, "OnRecv: ProccessReceivedData returned 0", LOG_TRACE);
        return 0;
    }
    return 1;
}

// The next step once a reply has gone out: the next held request if one is
// there whole, otherwise a receive, behind whatever part of a request was
// held.
int NextRequest(NimbrelConnection* connection, CLIENT_ITEM& item, const char* failure) {
    // Held bytes lie between iHeldBegin and iHeldEnd. With 100 held and a first request of 40,
    // iHeldBegin moves to 40 and the next call sees the remaining 60.
    const std::uint32_t held = item.iHeldEnd - item.iHeldBegin;
    if (held > 0) {
        const std::byte* next = item.HeldData.get() + item.iHeldBegin;
        if (const auto length = RequestLength(next, held)) {
            LogMessage(*length, "NextRequest: answering a request received with the previous one.",
                       LOG_TRACE);
            item.iHeldBegin += *length;
            return Answer(connection, next, *length);
        }
        // Part of a request (shorter than a path request, so the buffer has
        // room behind it): the receive completes it.
        std::memcpy(item.BufferData.get(), next, held);
    }
    item.iHeldBegin = 0;
    item.iHeldEnd = 0;
    // OnRecv adds the new bytes to this count, so RequestLength sees the partial request and its
    // rest together.
    item.iReceived = held;
    const std::int32_t rc =
        Nimbrel_PostRecv(connection, item.BufferData.get() + held, CLIENT_BUFFER_SIZE - held,
                         held > 0 ? NIMBREL_RECV_REQUEST_GOES_ON : 0);
    if (rc != 0) {
        LogMessage(static_cast<std::uint32_t>(rc), failure, LOG_ERROR);
        return 0;
    }
    return 1;
}

// Sets aside the bytes that came behind the request at the start of
// BufferData, which the reply is about to overwrite.
bool HoldRest(CLIENT_ITEM& item, std::uint32_t length) {
    // HeldData is allocated on first need and reused for the connection's life; it is as large as
    // BufferData, so the rest of one receive always fits.
    if (!item.HeldData) {
        item.HeldData.reset(new (std::nothrow) std::byte[CLIENT_BUFFER_SIZE]);
        if (!item.HeldData) {
            LogMessage(0, "OnRecv: malloc (HeldData) failed.", LOG_ERROR);
            return false;
        }
    }
    item.iHeldBegin = 0;
    // With 300 bytes received and a request of 120, the 180 bytes behind it are copied to
    // HeldData[0..180).
    item.iHeldEnd = item.iReceived - length;
    std::memcpy(item.HeldData.get(), item.BufferData.get() + length, item.iHeldEnd);
    return true;
}

// Returns the connection to waiting for a request once a file went out.
int EndTransfer(NimbrelConnection* connection, CLIENT_ITEM& item) {
    // Closing the file and clearing its sizes leaves the item ready for the next request's
    // transfer.
    item.hFile.Close();
    item.iFileSize = 0;
    item.iFileSent = 0;
    item.Status = CLIENT_STATUS_WAIT_CODE;
    return NextRequest(connection, item,
                       "OnSend: PostRecv() failed (CLIENT_STATUS_WAIT_CODE 3 after "
                       "CLIENT_STATUS_DATA_SENDING).");
}

int SendNextChunk(NimbrelConnection* connection, CLIENT_ITEM& item) {
    LogMessage(0, "OnSend: CLIENT_STATUS_DATA_SENDING", LOG_TRACE);
    // A transfer without an open file or with no size ends as if complete, and the connection goes
    // on waiting for requests instead of closing.
    if (!item.hFile.IsOpen() || item.iFileSize <= 0) {
        LogMessage(0, "OnSend: File handle or file size invalid.", LOG_ERROR);
        return EndTransfer(connection, item);
    }
    if (item.iFileSent >= item.iFileSize) {
        LogMessage(0, "OnSend: File transfering completed.", LOG_TRACE);
        return EndTransfer(connection, item);
    }
    // BufferData doubles as the send buffer for each chunk; a read that gives nothing before the
    // whole file is sent counts as a failure and returns 0.
    const auto got = ReadFileChunk(item, std::span(item.BufferData.get(), CLIENT_BUFFER_SIZE));
    if (!got || *got == 0) {
        LogMessage(got ? 0 : item.hFile.LastError(),
                   "OnSend: ReadFile() failed (CLIENT_STATUS_DATA_SENDING).", LOG_ERROR);
        return 0;
    }
    const std::int32_t rc =
        Nimbrel_PostSend(connection, item.BufferData.get(), static_cast<std::uint32_t>(*got), 0, 1);
    if (rc != 0) {
        LogMessage(static_cast<std::uint32_t>(rc),
                   "OnSend: PostSend() failed (CLIENT_STATUS_DATA_SENDING).", LOG_ERROR);
        return 0;
    }
    return 1;
}

}  // namespace

// With an open-files limit of 1024: 1024 − 64 = 960 spare, 960 / 4 = 240 connections. A limit of
// 10 leaves 0 and is raised to 1; a limit of 1,000,000 gives 249,984, cut to 4096.
std::uint32_t DefaultMaxClientConnections(std::optional<std::uint64_t> openFilesLimit) {
    if (!openFilesLimit) {
        return CLIENT_CONNECTIONS_DEFAULT_UNLIMITED;
    }
    // Each client holds its socket, two register files and the file it is
    // fetching; the writer, the check and the log keep the reserve.
    const std::uint64_t spare = *openFilesLimit > CLIENT_CONNECTIONS_FILE_RESERVE
                                    ? *openFilesLimit - CLIENT_CONNECTIONS_FILE_RESERVE
                                    : 0;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(spare / CLIENT_CONNECTION_FILES, 1, CLIENT_CONNECTIONS_MAX));
}

std::uint32_t MaxClientConnections() {
    std::uint32_t configured = 0;
    // A configured value above 0 is used as it is, without the CLIENT_CONNECTIONS_MAX bound; a
    // missing or zero value falls back to the computed default.
    if (ReadRegDword(CONFIG_MAX_CLIENT_CONNECTIONS, &configured) && configured != 0) {
        return configured;
    }
    return DefaultMaxClientConnections(platform::RaiseOpenFilesLimit());
}

std::uint32_t ClientAddressShare(std::uint32_t limit, std::uint32_t percent) {
    if (percent >= 100) {
        return 0;
    }
    // Multiplying in 64 bits keeps limit × percent from overflowing; limit 240 at 50 percent gives
    // 120, limit 1 at 50 percent gives 0, raised to 1.
    return std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(std::uint64_t{limit} * percent / 100));
}

int StartNetworkServer(std::uint32_t port, const AccessServerOptions& options) {
    LogMessage(0, "NimbrelServer starting...", LOG_TRACE);
    g_StatsInlineRange = options.statsInlineRange;
    NimbrelStartParams params = NimbrelServiceStartParams(static_cast<std::int32_t>(port));
    // A burst of clients queues up to the system's most instead of having
    // its connections dropped and retried a second later.
    params.iListenBacklog = 0;
    const std::uint32_t limit = MaxClientConnections();
    params.iMaxConnections = static_cast<std::int32_t>(
        std::min<std::uint32_t>(limit, std::numeric_limits<std::int32_t>::max()));
    std::uint32_t sharePercent = CLIENT_ADDRESS_SHARE_PERCENT_DEFAULT;
    // When the setting cannot be read the default of 50 percent stays; an unread idle timeout
    // below stays 0, no timeout.
    ReadRegDword(CONFIG_CLIENT_ADDRESS_SHARE_PERCENT, &sharePercent);
    const std::uint32_t share = ClientAddressShare(limit, sharePercent);
    params.iMaxConnectionsPerAddress = static_cast<std::int32_t>(
        std::min<std::uint32_t>(share, std::numeric_limits<std::int32_t>::max()));
    std::uint32_t idleSeconds = 0;
    ReadRegDword(CONFIG_CLIENT_IDLE_TIMEOUT, &idleSeconds);
    // Seconds become milliseconds in 64 bits and are cut to the int32 range the library takes.
    params.iIdleTimeoutMs = static_cast<std::int32_t>(std::min<std::uint64_t>(
        std::uint64_t{idleSeconds} * 1000, std::numeric_limits<std::int32_t>::max()));
    params.iRequestTimeoutMs = CLIENT_REQUEST_TIMEOUT_MS;
    params.iMakeRoomIdleMs = CLIENT_MAKE_ROOM_IDLE_MS;
    LogFormat(LOG_INFO, 0,
              "StartNetworkServer: at most %u client connections at once, %u of one address "
              "while others wait (0: no share); idle clients closed after %u s (0: never).",
              limit, share, idleSeconds);
    params.pOnConnect = AddConnect;
    params.pNextSequence = NextSequenceNumber;
    params.pOnDisconnect = OnDisconnect;
    params.pOnSend = OnSend;
    params.pOnRecv = OnRecv;
    params.pOnError = OnError;
    params.pOnClose = OnClose;
    params.pOnWork = OnWork;
    params.pOnWorkDone = OnWorkDone;
    ClearClientRefusalLog();
    const std::int32_t rc = Nimbrel_Start(&params);
    if (rc != 0) {
        LogMessage(static_cast<std::uint32_t>(rc), "NimbrelServer.Start failed.", LOG_ERROR);
        return 0;
    }
    LogMessage(0, "NimbrelServer has started.", LOG_TRACE);
    return 1;
}

void StopNetworkServer() {
    LogMessage(0, "StopNetworkServer entry", LOG_TRACE);
    Nimbrel_Stop();
    LogMessage(0, "NimbrelServer has stopped.", LOG_TRACE);
}

int AddConnect(NimbrelConnection* connection) {
    LogAddress("Client %d.%d.%d.%d connected.", connection, LOG_TRACE);
    // The slot is cleared first so that ClientItem finds no item after any refusal or failure
    // below.
    connection->pSlot = nullptr;
    if (!IsClientAllowedByConfig(connection->ClientAddress)) {
        LogClientRefusal(connection->ClientAddress, ClientRefusal::NotAllowed);
        return 0;
    }
    // The unique_ptr frees the item and its buffer on each early return until the slot takes
    // ownership.
    std::unique_ptr<CLIENT_ITEM> item(new (std::nothrow) CLIENT_ITEM);
    if (!item) {
        LogMessage(0, "AddConnect: malloc (CLIENT_ITEM) failed.", LOG_ERROR);
        return 0;
    }
    item->ConnectionWord = connection->iConnectionWord;
    item->ClientAddress = connection->ClientAddress;
    item->Status = CLIENT_STATUS_WAIT_CODE;
    item->BufferData.reset(new (std::nothrow) std::byte[CLIENT_BUFFER_SIZE]);
    if (!item->BufferData) {
        LogMessage(0, "AddConnect: malloc (BufferData) failed.", LOG_ERROR);
        return 0;
    }
    const auto path = RegisterPathOfRun();
    if (!path) {
        LogMessage(0, "Can't get database path from registry.", LOG_ERROR);
        LogShortage("AddConnect: the configuration could not be read");
        return 0;
    }
    int systemError = 0;
    if (const int rc = RegisterOpen(*path, item->pDB, &systemError); rc != SQLITE_OK) {
        LogMessage(static_cast<std::uint32_t>(rc), "Can't open database.", LOG_ERROR);
        if (systemError != 0) {
            LogMessage(static_cast<std::uint32_t>(systemError),
                       "AddConnect: the register file could not be opened: system error.",
                       LOG_ERROR);
        }
        LogShortage("AddConnect: the register file could not be opened");
        return 0;
    }
    // From here the slot owns the item; OnDisconnect takes it back.
    connection->pSlot = item.release();
    // Posts the connection's first receive; nothing is held yet, so the whole buffer is offered.
    return NextRequest(connection, *ClientItem(connection), "OnConnect: PostRecv() failed.");
}

std::uint32_t NextSequenceNumber(std::uint32_t /*value*/) {
    return ++g_SequenceNumber;
}

void OnDisconnect(NimbrelConnection* connection) {
    LogAddress("Client %d.%d.%d.%d disconnected.", connection, LOG_TRACE);
    // Walks, register handle, file and buffer go with the item, statements first.
    std::unique_ptr<CLIENT_ITEM> item(ClientItem(connection));
    // Later callbacks on this connection find no item and return 0.
    connection->pSlot = nullptr;
}

int OnSend(NimbrelConnection* connection, const std::uint32_t* bytes) {
    LogFormat(LOG_TRACE, 0, "CALLBACK OnSend. Sended size: %u", *bytes);
    CLIENT_ITEM* item = ClientItem(connection);
    // Zero bytes sent or no item ends the callback with 0, the failure result used throughout.
    if (*bytes == 0 || item == nullptr) {
        return 0;
    }
    if (item->Status == CLIENT_STATUS_DATA_SENDING) {
        return SendNextChunk(connection, *item);
    }
    LogMessage(0, "OnSend: CLIENT_STATUS_WAIT_CODE", LOG_TRACE);
    return NextRequest(connection, *item, "OnSend: PostRecv() failed (CLIENT_STATUS_WAIT_CODE 2).");
}

int OnRecv(NimbrelConnection* connection, const std::uint32_t* bytes) {
    LogFormat(LOG_TRACE, 0, "CALLBACK OnRecv. Received size: %u", *bytes);
    CLIENT_ITEM* item = ClientItem(connection);
    if (*bytes == 0 || item == nullptr) {
        return 0;
    }
    // iReceived accumulates over partial receives, and RequestLength is asked again over all bytes
    // gathered so far.
    item->iReceived += *bytes;
    const auto length = RequestLength(item->BufferData.get(), item->iReceived);
    if (!length) {
        // Part of a request: gather the rest behind it.
        const std::int32_t rc =
            Nimbrel_PostRecv(connection, item->BufferData.get() + item->iReceived,
                             CLIENT_BUFFER_SIZE - item->iReceived, NIMBREL_RECV_REQUEST_GOES_ON);
        if (rc != 0) {
            LogMessage(static_cast<std::uint32_t>(rc), "OnRecv: PostRecv() failed.", LOG_ERROR);
            return 0;
        }
        return 1;
    }
    // Bytes behind the request are set aside only when there are some, since the reply will
    // overwrite BufferData.
    if (item->iReceived > *length && !HoldRest(*item, *length)) {
        return 0;
    }
    // Cleared before answering; NextRequest sets it again from what is held.
    item->iReceived = 0;
    return Answer(connection, item->BufferData.get(), *length);
}

int OnWork(NimbrelConnection* connection) {
    CLIENT_ITEM* item = ClientItem(connection);
    if (item == nullptr || item->pWorkRequest == nullptr) {
        return 0;
    }
    // The flag marks the answer as running on the pool, and iReplySize is cleared so OnWorkDone
    // sends only when this answer recorded a reply size.
    item->bAnsweringOnWorkPool = true;
    item->iReplySize.reset();
    const int result = ProccessReceivedData(connection, item->pWorkRequest, item->iWorkRequestSize);
    item->bAnsweringOnWorkPool = false;
    item->pWorkRequest = nullptr;
    item->iWorkRequestSize = 0;
    return result;
}

int OnWorkDone(NimbrelConnection* connection, int result) {
    CLIENT_ITEM* item = ClientItem(connection);
    // A failed answer, a missing item or no recorded reply size ends the connection's work without
    // sending.
    if (result == 0 || item == nullptr || !item->iReplySize) {
        LogMessage(0, "OnWorkDone: ProccessReceivedData returned 0", LOG_TRACE);
        return 0;
    }
    const std::uint32_t size = *item->iReplySize;
    item->iReplySize.reset();
    // The pool's answer left its reply at the start of BufferData.
    const std::int32_t rc = Nimbrel_PostSend(connection, item->BufferData.get(), size, 0, 1);
    if (rc != 0) {
        LogMessage(static_cast<std::uint32_t>(rc), "OnWorkDone: PostSend() failed.", LOG_ERROR);
        return 0;
    }
    return 1;
}

void OnError(const char* function, std::int32_t code) {
    LogFormat(LOG_ERROR, 0, "OnError: %s(): %d", function == nullptr ? "" : function,
              static_cast<int>(code));
}

void OnClose(const NimbrelConnection* connection, NimbrelCloseReason reason, std::int32_t value) {
    // snprintf cuts the detail text to fit the 64 bytes; close reasons not listed here log
    // nothing.
    char detail[64];
    switch (reason) {
        case NIMBREL_CLOSE_LIMIT:
            std::snprintf(detail, sizeof detail, "%d connections", static_cast<int>(value));
            LogClientRefusal(connection->ClientAddress, ClientRefusal::ConnectionLimit, detail);
            return;
        case NIMBREL_CLOSE_MADE_ROOM:
            std::snprintf(detail, sizeof detail, "idle %d s", static_cast<int>(value));
            LogClientRefusal(connection->ClientAddress, ClientRefusal::MadeRoom, detail);
            return;
        case NIMBREL_CLOSE_IDLE:
            std::snprintf(detail, sizeof detail, "%d s", static_cast<int>(value));
            LogClientRefusal(connection->ClientAddress, ClientRefusal::IdleTimeout, detail);
            return;
        case NIMBREL_CLOSE_REQUEST_TIMEOUT:
            std::snprintf(detail, sizeof detail, "%d s", static_cast<int>(value));
            LogClientRefusal(connection->ClientAddress, ClientRefusal::RequestTimeout, detail);
            return;
    }
}

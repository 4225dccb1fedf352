// The access server's side of the network library: starting and stopping the
// server, and the callbacks that create each connection's record, hand its
// requests to the dispatcher, stream requested files and release everything.
#pragma once

#include <cstdint>
#include <optional>

#include "access/request_protocol.h"
#include "netlib/nimbrel.h"

// What one client connection holds open at most: its socket, the register
// file and its write-ahead log, and the file it is fetching.
inline constexpr std::uint64_t CLIENT_CONNECTION_FILES = 4;
// Descriptors kept for the rest of the process: the writer, the check, the
// log, the configuration and the libraries' own.
inline constexpr std::uint64_t CLIENT_CONNECTIONS_FILE_RESERVE = 64;
inline constexpr std::uint32_t CLIENT_CONNECTIONS_MAX = 4096;
// A request begun must be whole within this many milliseconds.
inline constexpr std::int32_t CLIENT_REQUEST_TIMEOUT_MS = 30000;
// At the limit, a connection idle (nothing received or sent) longer than this
// many milliseconds gives way to a newcomer.
inline constexpr std::int32_t CLIENT_MAKE_ROOM_IDLE_MS = 5000;
inline constexpr std::uint32_t CLIENT_ADDRESS_SHARE_PERCENT_DEFAULT = 50;
// The default where the system sets no limit on open files per process.
inline constexpr std::uint32_t CLIENT_CONNECTIONS_DEFAULT_UNLIMITED = 1024;

// The default connection limit for an open-files limit: what is left after
// the reserve, shared out by CLIENT_CONNECTION_FILES, between 1 and
// CLIENT_CONNECTIONS_MAX.
std::uint32_t DefaultMaxClientConnections(std::optional<std::uint64_t> openFilesLimit);
// MaxClientConnections when set above 0, otherwise the default for the
// process's open-files limit (raised to the system's most first).
std::uint32_t MaxClientConnections();

// An address's share of the limit, in connections: ClientAddressSharePercent
// of it, at least 1; 0 (no share) at 100 percent or more.
std::uint32_t ClientAddressShare(std::uint32_t limit, std::uint32_t percent);

// 1 when the server listens on the port, 0 when its start failed. It listens
// with the system's longest queue of waiting connections. At
// MaxClientConnections a newcomer takes the place of the connection idle
// longest past CLIENT_MAKE_ROOM_IDLE_MS, or of an address above its share;
// otherwise it is refused (closed, and logged). A request begun closes when
// not whole within CLIENT_REQUEST_TIMEOUT_MS, and a client silent between
// requests after ClientIdleTimeout when that is set.
struct AccessServerOptions {
    // See RequestReadsManyRows.
    std::int64_t statsInlineRange = CLIENT_STATS_INLINE_RANGE_DEFAULT;
};
int StartNetworkServer(std::uint32_t port, const AccessServerOptions& options = {});
// Stops the server; harmless when it is not running.
void StopNetworkServer();

// A connection has one operation posted at a time, and the receive that
// reads its next request is posted only when the reply to the one before has
// gone out. A client that sends requests and never reads the replies is
// therefore read from no more once the system's buffers for its socket are
// full: however much it sends, it holds no more of the agent's memory than
// its record (two buffers of CLIENT_BUFFER_SIZE, its handle on the register)
// and the one reply waiting to go out.
int AddConnect(NimbrelConnection* connection);
std::uint32_t NextSequenceNumber(std::uint32_t value);
void OnDisconnect(NimbrelConnection* connection);
int OnSend(NimbrelConnection* connection, const std::uint32_t* bytes);
int OnRecv(NimbrelConnection* connection, const std::uint32_t* bytes);
// A request that may read many rows, answered on the network library's work
// pool; its reply is posted once back on the connection's thread.
int OnWork(NimbrelConnection* connection);
int OnWorkDone(NimbrelConnection* connection, int result);
void OnError(const char* function, std::int32_t code);
void OnClose(const NimbrelConnection* connection, NimbrelCloseReason reason, std::int32_t value);

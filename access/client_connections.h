// The access server's side of the network library: starting and stopping the
// server, and the callbacks that create each connection's record, hand its
// requests to the dispatcher, stream requested files and release everything.
#pragma once

#include <cstdint>
#include <optional>

struct NimbrelConnection;

// What one client connection holds open at most: its socket, the register
// file and its write-ahead log, and the file it is fetching.
inline constexpr std::uint64_t CLIENT_CONNECTION_FILES = 4;
// Descriptors kept for the rest of the process: the writer, the check, the
// log, the configuration and the libraries' own.
inline constexpr std::uint64_t CLIENT_CONNECTIONS_FILE_RESERVE = 64;
inline constexpr std::uint32_t CLIENT_CONNECTIONS_MAX = 4096;
// The default where the system sets no limit on open files per process.
inline constexpr std::uint32_t CLIENT_CONNECTIONS_DEFAULT_UNLIMITED = 1024;

// The default connection limit for an open-files limit: what is left after
// the reserve, shared out by CLIENT_CONNECTION_FILES, between 1 and
// CLIENT_CONNECTIONS_MAX.
std::uint32_t DefaultMaxClientConnections(std::optional<std::uint64_t> openFilesLimit);
// MaxClientConnections when set above 0, otherwise the default for the
// process's open-files limit (raised to the system's most first).
std::uint32_t MaxClientConnections();

// 1 when the server listens on the port, 0 when its start failed. It listens
// with the system's longest queue of waiting connections and refuses (closes,
// and logs) a connection beyond MaxClientConnections.
int StartNetworkServer(std::uint32_t port);
// Stops the server; harmless when it is not running.
void StopNetworkServer();

int AddConnect(NimbrelConnection* connection);
std::uint32_t NextSequenceNumber(std::uint32_t value);
void OnDisconnect(NimbrelConnection* connection);
int OnSend(NimbrelConnection* connection, const std::uint32_t* bytes);
int OnRecv(NimbrelConnection* connection, const std::uint32_t* bytes);
void OnError(const char* function, std::int32_t code);

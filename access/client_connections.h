// The access server's side of the network library: starting and stopping the
// server, and the callbacks that create each connection's record, hand its
// requests to the dispatcher, stream requested files and release everything.
#pragma once

#include <cstdint>

struct NimbrelConnection;

// 1 when the server listens on the port, 0 when its start failed.
int StartNetworkServer(std::uint32_t port);
// Stops the server; harmless when it is not running.
void StopNetworkServer();

int AddConnect(NimbrelConnection* connection);
std::uint32_t NextSequenceNumber(std::uint32_t value);
void OnDisconnect(NimbrelConnection* connection);
int OnSend(NimbrelConnection* connection, const std::uint32_t* bytes);
int OnRecv(NimbrelConnection* connection, const std::uint32_t* bytes);
void OnError(const char* function, std::int32_t code);

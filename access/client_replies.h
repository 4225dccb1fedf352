// Posting one reply, and reading one number from the connection's register
// handle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/log/log.h"

struct NimbrelConnection;
struct CLIENT_ITEM;
class CachedStatement;
struct sqlite3_stmt;

// Copies the reply into the connection's buffer and posts it; 1 when posted.
// On the work pool the post waits for the work-done callback.
int SendClientData(NimbrelConnection* connection, std::span<const std::byte> data);
// Posts the first `size` bytes of the connection's buffer, where the reply
// was built in place; as SendClientData otherwise.
int PostClientBuffer(NimbrelConnection* connection, std::uint32_t size);

// Reads the streamed file's next bytes into `room`, never past the size its
// reply announced, and counts them as sent; nullopt on a read error (the
// file's error in item.hFile.LastError()).
std::optional<std::size_t> ReadFileChunk(CLIENT_ITEM& item, std::span<std::byte> room);

// Binds a number a client sent to parameter `index` the way SQLite reads
// it as a literal: a 64-bit integer, or above the largest one a real.
int BindClientNumber(sqlite3_stmt* statement, int index, std::uint64_t value);

// Column 0 of the first row of one of the connection's statements, bound
// with `value` when given, as a signed 64-bit number; 0 when there is no row,
// the value is NULL or anything failed. A failed prepare logs
// `prepareFailure`, a failed step `stepFailure`, each at `level` with
// SQLite's result. The statement is reset before this returns.
std::int64_t QueryNumber(CLIENT_ITEM& item, CachedStatement& query,
                         std::optional<std::uint64_t> value, const char* prepareFailure,
                         const char* stepFailure, std::uint32_t level);

// Posting one reply, and reading one number from the connection's register
// handle.
#pragma once

#include <cstdint>
#include <span>

#include "common/log/log.h"

struct NimbrelConnection;

// Copies the reply into the connection's buffer and posts it; 1 when posted.
int SendClientData(NimbrelConnection* connection, std::span<const std::byte> data);

// Column 0 of the statement's first row, as a signed 64-bit number; 0 when
// there is no row, the value is NULL or anything failed (which is logged).
std::int64_t QueryValueByStep(NimbrelConnection* connection, const char* sql);

// Runs the statement with DBCountCallback into target (set to 0 beforehand by
// the caller); a failure logs failureMessage at failureLevel with SQLite's result.
void QueryValueByExec(NimbrelConnection* connection, const char* sql, std::int64_t* target,
                      const char* failureMessage, std::uint32_t failureLevel);

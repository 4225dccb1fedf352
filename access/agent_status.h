// The operator's status document: what the agent is doing, gathered from the
// status board, the queue, the check, the register's capture gaps and the
// clients that walk the register, as one UTF-8 JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3;

// The document, at most maxBytes long: when it would be longer the last
// workflows are left out first (counted in "listening_workflows_left_out"),
// then the clients heard from longest ago ("client_walks_left_out"), then the
// oldest capture gaps (counted in "capture_gaps_left_out"). The gaps
// are read on db, the connection's own register handle (none when null).
// Empty only when the document could not be built at all (logged).
std::string AgentStatusDocument(sqlite3* db, std::size_t maxBytes);

// Who walks the register: for each client address that asked for documents
// in the last CLIENT_WALKS_KEPT_DAYS days, the time of its last such request
// and the highest document id it asked for documents past (what it holds, so
// its lag is the newest id less that). The access server notes requests from
// its connections' threads; the register writer keeps the record in the
// register's table ClientWalks, so that it outlives a restart. Every call is
// safe from any thread; a note takes one short lock and never touches the file.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct sqlite3;

inline constexpr std::int64_t CLIENT_WALKS_KEPT_DAYS = 30;
// Addresses kept at most; past it the one whose last request is oldest goes.
inline constexpr std::size_t CLIENT_WALKS_MAX = 256;

inline constexpr const char* CLIENT_WALKS_CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS ClientWalks (CW_Address TEXT PRIMARY KEY, "
    "CW_LastRequest INTEGER NOT NULL, CW_AskedPast INTEGER NOT NULL)";

struct ClientWalk {
    std::array<std::uint8_t, 4> address = {};
    std::int64_t lastRequestUtcMs = 0;
    std::int64_t askedPast = 0;  // the highest document id asked past
};

// A request for documents past `askedPast` from the address, now.
void NoteClientWalk(const std::array<std::uint8_t, 4>& address, std::uint64_t askedPast);
// The addresses seen within the kept days, the latest request first.
std::vector<ClientWalk> ClientWalks();

// The writer's side, on its own connection. Load merges the table's record
// into what is noted (the later of each address wins); Save writes what
// changed since the last save, at most once per CLIENT_WALKS_SAVE_PERIOD_MS
// unless forced (the stop), and removes what is past the kept days.
inline constexpr std::int64_t CLIENT_WALKS_SAVE_PERIOD_MS = 5000;
bool LoadClientWalks(sqlite3* db);
bool SaveClientWalks(sqlite3* db, bool force = false);
// Forgets everything noted (a test's fresh start).
void ClearClientWalks();

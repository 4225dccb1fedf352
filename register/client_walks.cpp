/*
 * Keeps, for each IPv4 client address, the latest time it made a request and the furthest past it
 * asked for, in one process-wide map behind a mutex, and mirrors the map in the register's
 * ClientWalks table. NoteClientWalk records requests, and ClientWalks lists the entries within the
 * kept days, newest first. LoadClientWalks merges the table into the map. SaveClientWalks writes
 * only the changed entries, at most once per save period unless forced. Both age and size are
 * bounded: entries older than the kept days are dropped, and above CLIENT_WALKS_MAX the oldest go
 * first.
 */
#include "register/client_walks.h"

#include "common/log/log.h"
#include "platform/utc_time.h"
#include "register/sqlite_toolbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace {

// The kept days in milliseconds: one day is 86,400,000 ms.
constexpr std::int64_t kKeptMs = CLIENT_WALKS_KEPT_DAYS * 24 * 60 * 60 * 1000;

using Address = std::array<std::uint8_t, 4>;

struct Walks {
    std::mutex lock;
    struct Entry {
        ClientWalk walk;
        // Set by NoteClientWalk; cleared by SaveClientWalks only once the written values are still
        // the current ones.
        bool changed = false;  // since the last save
    };
    std::map<Address, Entry> entries;  // under lock
    // Read and written under lock in SaveClientWalks. Zero, as after ClearClientWalks, lets the
    // next save run at once.
    std::int64_t lastSaveUtcMs = 0;    // the writer's
};

Walks& TheWalks() {
    static Walks walks;
    return walks;
}

std::string AddressText(const Address& a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

bool ParseAddress(const char* text, Address& out) {
    unsigned parts[4];
    char rest = 0;
    if (text == nullptr || std::sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2],
                                       &parts[3], &rest) != 4) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>(parts[i]);
    }
    return true;
}

// Drops what is past the kept days and, above the bound, the oldest. Under lock.
void Prune(Walks& walks, std::int64_t now) {
    std::erase_if(walks.entries, [&](const auto& entry) {
        return now - entry.second.walk.lastRequestUtcMs > kKeptMs;
    });
    // Each removal scans the whole map for the oldest entry, so trimming costs one linear pass per
    // entry removed.
    while (walks.entries.size() > CLIENT_WALKS_MAX) {
        const auto oldest = std::min_element(
            walks.entries.begin(), walks.entries.end(), [](const auto& a, const auto& b) {
                return a.second.walk.lastRequestUtcMs < b.second.walk.lastRequestUtcMs;
            });
        walks.entries.erase(oldest);
    }
}

}  // namespace

void NoteClientWalk(const Address& address, std::uint64_t askedPast) {
    const std::int64_t now = platform::UtcNowMs();
    // Clamped before the cast so a huge request cannot turn negative: 2^64-1 becomes INT64_MAX.
    const auto past = static_cast<std::int64_t>(
        std::min<std::uint64_t>(askedPast, std::numeric_limits<std::int64_t>::max()));
    Walks& walks = TheWalks();
    std::lock_guard guard(walks.lock);
    auto [it, added] = walks.entries.try_emplace(address);
    ClientWalk& walk = it->second.walk;
    walk.address = address;
    // Both fields only grow, so a clock step back or an older request never lowers them.
    walk.lastRequestUtcMs = std::max(walk.lastRequestUtcMs, now);
    walk.askedPast = std::max(walk.askedPast, past);
    it->second.changed = true;
    // Only a new address can grow the map, so pruning is needed only then.
    if (added && walks.entries.size() > CLIENT_WALKS_MAX) {
        Prune(walks, now);
    }
}

std::vector<ClientWalk> ClientWalks() {
    const std::int64_t now = platform::UtcNowMs();
    std::vector<ClientWalk> list;
    {
        Walks& walks = TheWalks();
        std::lock_guard guard(walks.lock);
        for (const auto& [address, entry] : walks.entries) {
            // Entries are pruned only on adds, loads and saves, so stale ones are filtered here as
            // well.
            if (now - entry.walk.lastRequestUtcMs <= kKeptMs) {
                list.push_back(entry.walk);
            }
        }
    }
    std::sort(list.begin(), list.end(), [](const ClientWalk& a, const ClientWalk& b) {
        return a.lastRequestUtcMs > b.lastRequestUtcMs;
    });
    return list;
}

bool LoadClientWalks(sqlite3* db) {
    if (Exec(db, CLIENT_WALKS_CREATE_SQL) != SQLITE_OK) {
        LogMessage(0, "LoadClientWalks: the table of client walks could not be made.", LOG_ERROR);
        return false;
    }
    const RegisterStatement statement =
        Prepare(db, "SELECT CW_Address, CW_LastRequest, CW_AskedPast FROM ClientWalks;");
    if (!statement) {
        return false;
    }
    const std::int64_t now = platform::UtcNowMs();
    Walks& walks = TheWalks();
    std::lock_guard guard(walks.lock);
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        Address address;
        if (!ParseAddress(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)),
                          address)) {
            continue;
        }
        // operator[] merges a stored row with any entry already noted in memory by taking the
        // larger values. Loaded entries stay unchanged, so they are not written back.
        ClientWalk& walk = walks.entries[address].walk;
        walk.address = address;
        walk.lastRequestUtcMs =
            std::max<std::int64_t>(walk.lastRequestUtcMs, sqlite3_column_int64(statement.get(), 1));
        walk.askedPast =
            std::max<std::int64_t>(walk.askedPast, sqlite3_column_int64(statement.get(), 2));
    }
    Prune(walks, now);
    return true;
}

bool SaveClientWalks(sqlite3* db, bool force) {
    const std::int64_t now = platform::UtcNowMs();
    Walks& walks = TheWalks();
    std::vector<ClientWalk> changed;
    {
        std::lock_guard guard(walks.lock);
        // Throttled: returns true with nothing written. The stamp is set before writing, so a
        // failed write waits for the next period unless forced.
        if (!force && now - walks.lastSaveUtcMs < CLIENT_WALKS_SAVE_PERIOD_MS) {
            return true;
        }
        Prune(walks, now);
        for (auto& [address, entry] : walks.entries) {
            if (entry.changed) {
                changed.push_back(entry.walk);
            }
        }
        walks.lastSaveUtcMs = now;
    }
    // The lock is released during the write, so NoteClientWalk is not held up by the register.
    const bool stored = InTransaction(db, [&] {
        if (Exec(db, CLIENT_WALKS_CREATE_SQL) != SQLITE_OK) {
            return false;
        }
        const RegisterStatement upsert = Prepare(
            db,
            "INSERT INTO ClientWalks (CW_Address, CW_LastRequest, CW_AskedPast) VALUES (?, ?, ?) "
            "ON CONFLICT (CW_Address) DO UPDATE SET "
            "CW_LastRequest = MAX(CW_LastRequest, excluded.CW_LastRequest), "
            "CW_AskedPast = MAX(CW_AskedPast, excluded.CW_AskedPast);");
        const RegisterStatement prune =
            Prepare(db, "DELETE FROM ClientWalks WHERE CW_LastRequest < ?;");
        if (!upsert || !prune) {
            return false;
        }
        for (const ClientWalk& walk : changed) {
            const std::string address = AddressText(walk.address);
            sqlite3_bind_text(upsert.get(), 1, address.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(upsert.get(), 2, walk.lastRequestUtcMs);
            sqlite3_bind_int64(upsert.get(), 3, walk.askedPast);
            if (StepAndReset(upsert.get()) != SQLITE_OK) {
                return false;
            }
        }
        // The same cutoff as Prune: rows whose last request is older than the kept days are
        // deleted.
        sqlite3_bind_int64(prune.get(), 1, now - kKeptMs);
        return StepAndReset(prune.get()) == SQLITE_OK;
    });
    if (!stored) {
        LogMessage(0, "SaveClientWalks: the client walks could not be written; tried again later.",
                   LOG_ERROR);
        return false;
    }
    // Saved: what changed meanwhile is saved the next time.
    std::lock_guard guard(walks.lock);
    for (const ClientWalk& walk : changed) {
        const auto found = walks.entries.find(walk.address);
        // Both fields are compared, so an entry updated during the write keeps its flag and is
        // saved next time. An entry pruned meanwhile is simply not found.
        if (found != walks.entries.end() &&
            found->second.walk.lastRequestUtcMs == walk.lastRequestUtcMs &&
            found->second.walk.askedPast == walk.askedPast) {
            found->second.changed = false;
        }
    }
    return true;
}

void ClearClientWalks() {
    Walks& walks = TheWalks();
    std::lock_guard guard(walks.lock);
    walks.entries.clear();
    walks.lastSaveUtcMs = 0;
}

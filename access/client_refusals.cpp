/*
 * Decides which client refusals reach the log, and writes them. One process-wide RefusalLogFilter
 * holds an entry per address and reason. It lets through the first refusal of each pair, then the
 * first after each window, and hands back how many it held back in between. LogClientRefusal
 * checks the log level before the filter, then builds one line from the reason text, the optional
 * detail and that count. ClearClientRefusalLog empties the filter.
 */
#include "access/client_refusals.h"

#include "common/log/log.h"

#include <cstdio>

namespace {

std::uint32_t AddressKey(const std::array<std::uint8_t, 4>& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
           std::uint32_t{a[3]};
}

const char* ReasonText(ClientRefusal reason) {
    switch (reason) {
        case ClientRefusal::ConnectionLimit:
            return "the connections open are as many as MaxClientConnections allows, none idle "
                   "long enough to give way and none of an address above its share "
                   "(ClientAddressSharePercent)";
        case ClientRefusal::NotAllowed:
            return "only the addresses and networks in AllowedClients may connect (loopback "
                   "alone while it is not set)";
        case ClientRefusal::UnknownRequest:
            return "unknown request";
        case ClientRefusal::MalformedRequest:
            return "malformed request";
        case ClientRefusal::RequestTimeout:
            return "a request begun did not arrive whole in time";
        case ClientRefusal::IdleTimeout:
            return "nothing asked for ClientIdleTimeout";
        case ClientRefusal::MadeRoom:
            return "closed to make room for a newcomer at MaxClientConnections";
    }
    return "unknown reason";
}

// A function-local static, built on first use and shared by every connection's thread; its own
// mutex guards its map.
RefusalLogFilter& ProcessFilter() {
    static RefusalLogFilter filter;
    return filter;
}

}  // namespace

std::optional<std::uint64_t> RefusalLogFilter::Admit(const std::array<std::uint8_t, 4>& address,
                                                     ClientRefusal reason, Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    auto key = std::make_pair(AddressKey(address), reason);
    // When the map is full and this pair is new, pairs whose last line is a window old are dropped
    // first. If it is still full, address 0 stands in for every newcomer of this reason, so the
    // map grows past kMaxEntries by at most one entry per reason.
    if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) {
        std::erase_if(entries_,
                      [&](const auto& entry) { return now - entry.second.logged >= window_; });
        if (entries_.size() >= kMaxEntries) {
            key.first = 0;  // too many at once: they share the reason's one entry
        }
    }
    // A new pair is logged at once. Within the window a refusal is only counted; after it, the
    // count is returned and the window restarts. Refusals at 0 s, 10 s, 20 s and 70 s give 0,
    // nullopt, nullopt, then 2.
    const auto [found, added] = entries_.try_emplace(key, Entry{now, 0});
    if (added) {
        return 0;
    }
    Entry& entry = found->second;
    if (now - entry.logged < window_) {
        ++entry.leftOut;
        return std::nullopt;
    }
    const std::uint64_t leftOut = entry.leftOut;
    entry = Entry{now, 0};
    return leftOut;
}

void RefusalLogFilter::Clear() {
    const std::scoped_lock lock(mutex_);
    entries_.clear();
}

void ClearClientRefusalLog() {
    ProcessFilter().Clear();
}

bool LogClientRefusal(const std::array<std::uint8_t, 4>& address, ClientRefusal reason,
                      const char* detail) {
    // These two end a connection already admitted, so they are worded "closed" and logged as
    // information; the others are errors, worded "refused".
    const bool closed = reason == ClientRefusal::IdleTimeout || reason == ClientRefusal::MadeRoom;
    const std::uint32_t level = closed ? LOG_INFO : LOG_ERROR;
    // Checked before Admit: while the level is off, refusals are neither logged nor counted as
    // left out.
    if (!LogWanted(level)) {
        return false;
    }
    const auto leftOut = ProcessFilter().Admit(address, reason, RefusalLogFilter::Clock::now());
    if (!leftOut) {
        return false;
    }
    char more[160] = "";
    if (*leftOut > 0) {
        std::snprintf(more, sizeof more,
                      " %llu more like it within the minute before were left out of the log.",
                      static_cast<unsigned long long>(*leftOut));
    }
    // An empty detail drops the separating comma, and `more` stays empty when nothing was left
    // out.
    LogFormat(level, 0, "Client %d.%d.%d.%d %s: %s%s%s.%s", address[0], address[1], address[2],
              address[3], closed ? "closed" : "refused", ReasonText(reason),
              detail[0] != '\0' ? ", " : "", detail, more);
    return true;
}

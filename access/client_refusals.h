// Why the access server turned a client away or closed its connection, and
// the log of it: each refusal is logged with the client's address and the
// reason, at most once per address and reason per minute, the line after a
// quiet spell counting those left out, so that a careless or hostile client
// cannot flood the log.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

enum class ClientRefusal {
    ConnectionLimit,   // no place free, and none gave way
    NotAllowed,        // the address is not in AllowedClients
    UnknownRequest,    // a code the protocol does not have
    MalformedRequest,  // a request the protocol has, in a form it cannot take
    RequestTimeout,    // a request begun and not whole in time
    IdleTimeout,       // nothing asked for ClientIdleTimeout (logged as information)
    MadeRoom,          // closed to make room for a newcomer (logged as information)
};

// Which refusals of an address and reason are logged: the first, then the
// first after each window, carrying the count of those left out in between.
// Thread-safe: refusals come from every connection's thread.
class RefusalLogFilter {
  public:
    using Clock = std::chrono::steady_clock;
    // More pairs than this at once are pruned of those quiet for a window; a
    // flood from ever new addresses then shares one entry per reason.
    static constexpr std::size_t kMaxEntries = 4096;

    explicit RefusalLogFilter(Clock::duration window = std::chrono::minutes(1)) : window_(window) {}

    // The count of refusals left out since the last line when this one is
    // to be logged; nullopt when it is to be left out.
    std::optional<std::uint64_t> Admit(const std::array<std::uint8_t, 4>& address,
                                       ClientRefusal reason, Clock::time_point now);
    // Forgets every pair: the next refusal of each is logged.
    void Clear();

  private:
    struct Entry {
        Clock::time_point logged;
        std::uint64_t leftOut = 0;
    };
    const Clock::duration window_;
    std::mutex mutex_;
    std::map<std::pair<std::uint32_t, ClientRefusal>, Entry> entries_;  // under mutex_
    Clock::time_point pruned_{};  // under mutex_; pruning a full map is not done at every refusal
};

// Logs the refusal, at LOG_ERROR (LOG_INFO for the idle time-out and a room
// made), unless the process-wide filter leaves it out. `detail` completes
// the reason ("code 258", the limit); may be empty. True when it was logged.
// A server started anew logs its first refusals afresh.
void ClearClientRefusalLog();

bool LogClientRefusal(const std::array<std::uint8_t, 4>& address, ClientRefusal reason,
                      const char* detail = "");

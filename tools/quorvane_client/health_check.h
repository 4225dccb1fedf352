// status --check: the agent's health as a monitoring plugin reports it, one
// line and an exit status a scheduler or a monitoring system acts on.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quorvaneclient {

// The plugin exit statuses.
enum HealthStatus : int {
    kHealthOk = 0,
    kHealthWarning = 1,
    kHealthCritical = 2,
    kHealthUnknown = 3
};

struct HealthVerdict {
    HealthStatus status = kHealthUnknown;
    std::string line;  // "OK - ...", "WARNING - ...", with no line break
};

// A grace after a start in which the gap the start closes may still show
// open, and after a gap closes in which the folders are still being looked
// into: neither is a fault yet.
inline constexpr std::int64_t kHealthStartGraceMs = 60'000;
inline constexpr std::int64_t kHealthReconcileGraceMs = 180'000;

// A member of the status document; null when it is not there (an older or
// newer agent's document lacks or adds fields).
const nlohmann::json& StatusMember(const nlohmann::json& object, const char* name);

// The verdict on a status document read at `nowUtcMs`.
HealthVerdict JudgeHealth(const nlohmann::json& status, std::int64_t nowUtcMs);

// A verdict of `status` with its reason, on one line.
HealthVerdict HealthLine(HealthStatus status, const std::string& why);

}  // namespace quorvaneclient

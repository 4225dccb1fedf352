// Control of the installed service through the Service Control Manager. On a
// host without one (Linux) every routine fails with that as its reason. None
// of them logs: the control option that called it reports the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Start types, with the Service Control Manager's values.
enum class ServiceStartType : std::uint32_t { Auto = 2, Demand = 3 };

// What a control routine achieved: success, or the reason it failed as one
// line of UTF-8 text for a person.
struct ControlResult {
    bool ok = false;
    std::string reason;

    static ControlResult Success() { return {true, {}}; }
    static ControlResult Failure(std::string why) { return {false, std::move(why)}; }
    explicit operator bool() const { return ok; }
};

// How long the service may take to stop at system shutdown, in milliseconds:
// long enough for the writer's final pass over what is queued.
inline constexpr std::uint32_t AGENT_PRESHUTDOWN_TIMEOUT_MS = 180000;
// Recovery: restart this long after a failure, this many times, the count
// starting again after a day without failures.
inline constexpr std::uint32_t AGENT_RESTART_DELAY_MS = 60000;
inline constexpr std::uint32_t AGENT_RESTART_ATTEMPTS = 3;
inline constexpr std::uint32_t AGENT_FAILURE_RESET_SECONDS = 24 * 60 * 60;

// Registers the service, or brings an existing registration up to date (type,
// start type, error control, command line, display name, dependency on the
// RPC service), and in both cases sets its recovery (restart after a failure
// or a non-zero exit code), delayed automatic start for Auto, and the
// preshutdown time-out. Fails when any of these cannot be set.
ControlResult InstallService(std::u16string_view executablePath, ServiceStartType startType);
// Succeeds when the start request succeeded and the service reached RUNNING;
// a service that ended STOPPED fails with its exit codes.
ControlResult StartInstalledService();
// Succeeds when the service reached STOPPED with exit code 0 (30-second limit).
ControlResult StopInstalledService();
// Opens the Service Control Manager and deletes the registration; succeeds
// also when there is none.
ControlResult UninstallInstalledService();

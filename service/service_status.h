// The service's status as the Service Control Manager sees it, and the calls
// that talk to the manager. Linux has no manager: the calls do nothing and
// the dispatcher fails at once.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t AGENT_SERVICE_STOPPED = 1;
inline constexpr std::uint32_t AGENT_SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t AGENT_SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t AGENT_SERVICE_RUNNING = 4;
inline constexpr std::uint32_t AGENT_SERVICE_PAUSED = 7;
// Stop, pause/continue, shutdown, power events and preshutdown.
inline constexpr std::uint32_t AGENT_SERVICE_CONTROLS_ACCEPTED = 0x147;
inline constexpr std::uint32_t AGENT_ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct AgentServiceStatus {
    std::uint32_t dwCurrentState = AGENT_SERVICE_START_PENDING;
    std::uint32_t dwWin32ExitCode = 0;
    std::uint32_t dwServiceSpecificExitCode = 0;
    std::uint32_t dwCheckPoint = 0;
};

// Runs the dispatcher, which calls ServiceMain on a thread of its own and
// returns when the service has stopped; false at once without a manager.
bool RunServiceDispatcher();
// Registers ServerCtrlHandler with the manager; false (with the system's last
// error available) when that fails.
bool RegisterServerCtrlHandler();
std::uint32_t LastSystemError();
// Reports the status (type own process, the accepted controls, wait hint 0).
void ReportServiceStatus(const AgentServiceStatus& status);

// Console mode: routes the console's own stop (Ctrl+C, closing the window;
// SIGINT and SIGTERM on Linux) and, on Linux, the signals that stand for the
// manager's controls to ServerCtrlHandler. `stopped` is set once the stop
// sequence has run, which a closing console waits for.
void InstallConsoleControls();
void ConsoleStopSequenceDone();

// Linux: blocks the console-control signals in the calling thread and every
// thread it starts later; called first thing in main, so that only the
// console-control thread takes them.
void BlockConsoleSignals();

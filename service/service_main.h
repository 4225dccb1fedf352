// The service itself: ServiceMain (run by the dispatcher, or directly in
// console mode), the control handler, and ServiceWorking with its start-up
// order, main loop and stop sequence.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/sync.h"

// Set by the process entry for -debug, before ServiceMain runs: no control
// handler is registered and no state is reported.
extern bool DebugMode;

// Control codes, with the Service Control Manager's values.
inline constexpr std::uint32_t AGENT_CONTROL_STOP = 1;
inline constexpr std::uint32_t AGENT_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t AGENT_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t AGENT_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t AGENT_CONTROL_PRESHUTDOWN = 15;
inline constexpr std::uint32_t AGENT_CONTROL_CHECK_START = 128;
inline constexpr std::uint32_t AGENT_CONTROL_CHECK_STOP = 129;

// How often the running service asks the recognition server whether its
// session still works; a session found dead ends the service with its error.
inline constexpr std::chrono::seconds SESSION_CHECK_PERIOD{60};

// True when the service ran and was stopped in order; false when it could not
// start or ended with its error (the exit code the manager or console gets).
bool ServiceMain();
// Only signals: the main loop does the work a control asks for. Shutdown and
// preshutdown ask for the same orderly stop as stop.
void ServerCtrlHandler(std::uint32_t code);
// True when the service ran and was stopped in order; false when its start
// failed or its session with the recognition server was lost.
bool ServiceWorking();

// The service-wide events (manual reset); they exist for the process's life.
platform::Event& StopEvent();
platform::Event& PauseEvent();

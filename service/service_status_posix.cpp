// Linux: no Service Control Manager. In console mode, signals stand for its
// controls:
//   SIGINT, SIGTERM  stop (the stop sequence runs and queued records are written)
//   SIGTSTP          pause        SIGCONT  continue
//   SIGUSR1          128: run the register check now
//   SIGUSR2          129: ask a starting register check to stop
#include "service/service_status.h"

#include "service/service_main.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGUSR1, SIGUSR2}) {
        sigaddset(&set, s);
    }
    return set;
}

void SignalThread(sigset_t set) {
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        switch (signal) {
            case SIGINT:
            case SIGTERM:
                ServerCtrlHandler(AGENT_CONTROL_STOP);
                break;
            case SIGTSTP:
                ServerCtrlHandler(AGENT_CONTROL_PAUSE);
                break;
            case SIGCONT:
                ServerCtrlHandler(AGENT_CONTROL_CONTINUE);
                break;
            case SIGUSR1:
                ServerCtrlHandler(AGENT_CONTROL_CHECK_START);
                break;
            case SIGUSR2:
                ServerCtrlHandler(AGENT_CONTROL_CHECK_STOP);
                break;
            default:
                break;
        }
    }
}

}  // namespace

bool RunServiceDispatcher() {
    return false;
}
bool RegisterServerCtrlHandler() {
    return false;
}
std::uint32_t LastSystemError() {
    return static_cast<std::uint32_t>(errno);
}
void ReportServiceStatus(const AgentServiceStatus&) {}

void InstallConsoleControls() {
    // The process entry blocked these signals in every thread before any
    // thread started (BlockConsoleSignals); this thread alone takes them.
    std::thread(SignalThread, ControlSignals()).detach();
}

void ConsoleStopSequenceDone() {}

void BlockConsoleSignals() {
    const sigset_t set = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

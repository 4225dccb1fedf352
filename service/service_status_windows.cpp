/*
 * Windows side of the manager calls: the dispatcher runs DispatchedServiceMain, which calls
 * ServiceMain, and RegisterServerCtrlHandler stores the status handle that ReportServiceStatus
 * needs, so reports made without registration are dropped. Manager controls and console close
 * events both end in ServerCtrlHandler. In console mode the close handler then waits on an event
 * that ConsoleStopSequenceDone sets, so the process does not end before the stop sequence has run.
 */
#include "service/service_status.h"

#include "platform/sync.h"
#include "service/service_identity.h"
#include "service/service_main.h"

#include <chrono>
#include <string>
#include <windows.h>

namespace {

// Null until RegisterServerCtrlHandler succeeds; in console mode it stays null and every status
// report is skipped.
SERVICE_STATUS_HANDLE g_StatusHandle = nullptr;

// Every control code is passed on as it came, including ones this program has no constant for; the
// event type and data of power events are dropped, and NO_ERROR is returned whatever the code.
DWORD WINAPI HandlerEx(DWORD code, DWORD /*eventType*/, void* /*eventData*/, void* /*context*/) {
    ServerCtrlHandler(code);
    return NO_ERROR;
}

void WINAPI DispatchedServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
    ServiceMain();
}

const std::wstring& Name() {
    static const std::wstring name(reinterpret_cast<const wchar_t*>(AGENT_SERVICE_NAME.data()),
                                   AGENT_SERVICE_NAME.size());
    return name;
}

// Manual reset: once set it stays set, so a second console event's wait returns at once instead of
// costing another 4.5 s.
platform::Event& StopSequenceDone() {
    static platform::Event event(platform::Event::Reset::Manual);
    return event;
}

BOOL WINAPI ConsoleHandler(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ServerCtrlHandler(AGENT_CONTROL_STOP);
            // The process ends when this returns: let the stop sequence write
            // what is queued first (Windows allows a closing console ~5 s).
            platform::WaitFor(StopSequenceDone(), std::chrono::milliseconds(4500));
            return TRUE;
        // FALSE passes the event on to the next handler, which for unlisted types is the system's
        // default.
        default:
            return FALSE;
    }
}

}  // namespace

bool RunServiceDispatcher() {
    // A copy, because the table entry takes a non-const wide-character pointer and Name() is
    // const.
    std::wstring name = Name();
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), DispatchedServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) != FALSE;
}

bool RegisterServerCtrlHandler() {
    g_StatusHandle = RegisterServiceCtrlHandlerExW(Name().c_str(), HandlerEx, nullptr);
    return g_StatusHandle != nullptr;
}

std::uint32_t LastSystemError() {
    return GetLastError();
}

void ReportServiceStatus(const AgentServiceStatus& status) {
    if (g_StatusHandle == nullptr) {
        return;
    }
    SERVICE_STATUS report{};
    report.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    report.dwCurrentState = status.dwCurrentState;
    report.dwControlsAccepted = AGENT_SERVICE_CONTROLS_ACCEPTED;
    report.dwWin32ExitCode = status.dwWin32ExitCode;
    report.dwServiceSpecificExitCode = status.dwServiceSpecificExitCode;
    report.dwCheckPoint = status.dwCheckPoint;
    report.dwWaitHint = 0;
    SetServiceStatus(g_StatusHandle, &report);
}

void InstallConsoleControls() {
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

void ConsoleStopSequenceDone() {
    StopSequenceDone().Set();
}

void BlockConsoleSignals() {}

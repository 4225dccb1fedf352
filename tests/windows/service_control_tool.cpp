// A test tool for what Wine's sc cannot do: sends any control code to the
// agent's service and prints its status.
//   service_control_tool status          -> "<state> <win32 exit> <specific exit>"
//   service_control_tool control <code>  -> the status after the control
// Exit code 0 when the call succeeded.
#include <cstdio>
#include <cwchar>
#include <windows.h>

namespace {

constexpr const wchar_t* kService = L"ABBYYRSQuorvaneAgentService";

int PrintStatus(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) {
        std::printf("error %lu\n", GetLastError());
        return 1;
    }
    std::printf("%lu %lu %lu\n", status.dwCurrentState, status.dwWin32ExitCode,
                status.dwServiceSpecificExitCode);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: service_control_tool status | control <code>\n", stderr);
        return 2;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        std::printf("error %lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE service = OpenServiceW(manager, kService,
                                     SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                         SERVICE_USER_DEFINED_CONTROL);
    int rc = 1;
    if (service == nullptr) {
        std::printf("error %lu\n", GetLastError());
    } else if (std::wcscmp(argv[1], L"control") == 0 && argc > 2) {
        SERVICE_STATUS status{};
        if (ControlService(service, static_cast<DWORD>(_wtoi(argv[2])), &status)) {
            rc = PrintStatus(service);
        } else {
            std::printf("error %lu\n", GetLastError());
        }
    } else {
        rc = PrintStatus(service);
    }
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return rc;
}

// A test tool for what Wine's sc cannot do: sends any control code to the
// agent's service and prints its status or its registration.
//   service_control_tool status          -> "<state> <win32 exit> <specific exit>"
//   service_control_tool control <code>  -> the status after the control
//   service_control_tool config          -> UTF-8 lines "start <type>", "account <name>",
//                                           "binary <command line>", "display <name>",
//                                           "description <text>", "dependencies <a|b>",
//                                           "recovery <reset s> <type>/<delay ms>,...",
//                                           "noncrash <0|1>", "delayed <0|1>",
//                                           "preshutdown <ms>"
// Exit code 0 when the call succeeded.
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// The name every handle in this tool is opened by, so the status, control and config commands all
// act on this one service.
constexpr const wchar_t* kService = L"ABBYYRSQuorvaneAgentService";

// Prints state, Win32 exit code and service-specific exit code in one line, or "error <code>" with
// the last Windows error and 1 so the tool's exit code reports the failure. For example, a running
// service that set no error prints "4 0 0", since SERVICE_RUNNING is 4.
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

// Converts to UTF-8 in two passes: the first call, with no buffer, returns the size including the
// terminator, and the second fills it. The terminator is then cut, so L"ab" gives size 3, trimmed
// to 2. A null or empty text still prints the name and a space, so every expected line is present.
void PrintLine(const char* name, const wchar_t* text) {
    std::string utf8;
    if (text != nullptr && *text != L'\0') {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        utf8.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
        utf8.resize(static_cast<std::size_t>(size - 1));
    }
    std::printf("%s %s\n", name, utf8.c_str());
}

// QueryServiceConfig2W for one level into a buffer of the size it asks for.
bool QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer, std::size_t least) {
    // The first call has no buffer, so it fails and only reports the size it needs in `needed`.
    DWORD needed = 0;
    QueryServiceConfig2W(service, level, nullptr, 0, &needed);
    // The buffer is at least `least` bytes, so the struct the caller casts to lies within it even
    // when the size query reports less.
    buffer.assign(needed > least ? needed : least, 0);
    return QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()),
                                &needed) != FALSE;
}

// Prints the recovery line as the reset period followed by type/delay pairs joined by commas. Two
// restart actions after a minute and a reset of one day print "recovery 86400 1/60000,1/60000".
// Any level whose query fails prints no line at all.
void PrintRecoveryAndShutdown(SC_HANDLE service) {
    std::vector<BYTE> buffer;
    if (QueryConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer,
                     sizeof(SERVICE_FAILURE_ACTIONSW))) {
        const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
        std::printf("recovery %lu ", failure->dwResetPeriod);
        // Stops at once if the action array is null even though a count is given.
        for (DWORD i = 0; i < failure->cActions && failure->lpsaActions != nullptr; ++i) {
            std::printf("%s%d/%lu", i == 0 ? "" : ",",
                        static_cast<int>(failure->lpsaActions[i].Type),
                        failure->lpsaActions[i].Delay);
        }
        std::printf("\n");
    }
    // The single-value levels: "name value".
    const auto one = [&](const char* name, DWORD level, std::size_t size, auto read) {
        if (QueryConfig2(service, level, buffer, size)) {
            std::printf("%s %lu\n", name, static_cast<unsigned long>(read(buffer.data())));
        }
    };
    one("noncrash", SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, sizeof(SERVICE_FAILURE_ACTIONS_FLAG),
        [](const BYTE* data) {
            return reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(data)
                       ->fFailureActionsOnNonCrashFailures != FALSE;
        });
    one("delayed", SERVICE_CONFIG_DELAYED_AUTO_START_INFO, sizeof(SERVICE_DELAYED_AUTO_START_INFO),
        [](const BYTE* data) {
            return reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(data)
                       ->fDelayedAutostart != FALSE;
        });
    one("preshutdown", SERVICE_CONFIG_PRESHUTDOWN_INFO, sizeof(SERVICE_PRESHUTDOWN_INFO),
        [](const BYTE* data) {
            return reinterpret_cast<const SERVICE_PRESHUTDOWN_INFO*>(data)->dwPreshutdownTimeout;
        });
}

// Queries the base configuration twice, first for its size and then for the data. A size of 0
// means the first query failed outright, so that case is reported with GetLastError.
int PrintConfig(SC_HANDLE service) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed == 0 || !QueryServiceConfigW(service, config, needed, &needed)) {
        std::printf("error %lu\n", GetLastError());
        return 1;
    }
    needed = 0;
    QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    // Padded by the struct's size so that lpDescription can still be written after a failed query.
    // That null then prints an empty description line.
    std::vector<BYTE> descriptionBuffer(needed + sizeof(SERVICE_DESCRIPTIONW));
    auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(descriptionBuffer.data());
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, descriptionBuffer.data(),
                              static_cast<DWORD>(descriptionBuffer.size()), &needed)) {
        description->lpDescription = nullptr;
    }
    std::printf("start %lu\n", config->dwStartType);
    PrintLine("account", config->lpServiceStartName);
    PrintLine("binary", config->lpBinaryPathName);
    PrintLine("display", config->lpDisplayName);
    PrintLine("description", description->lpDescription);
    std::wstring dependencies;
    // The dependency list is a run of NUL-terminated names ending in an empty one. "a\0b\0\0" is
    // joined as "a|b".
    for (const wchar_t* name = config->lpDependencies; name != nullptr && *name != L'\0';
         name += std::wcslen(name) + 1) {
        dependencies += (dependencies.empty() ? L"" : L"|") + std::wstring(name);
    }
    PrintLine("dependencies", dependencies.c_str());
    PrintRecoveryAndShutdown(service);
    return 0;
}

}  // namespace

// A command other than "control" or "config" falls back to status, and so does "control" without a
// code. Only connect access is asked of the manager, while the service is opened with every right
// that the three commands need.
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: service_control_tool status | control <code> | config\n", stderr);
        return 2;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        std::printf("error %lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE service = OpenServiceW(manager, kService,
                                     SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_STOP |
                                         SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL);
    int rc = 1;
    if (service == nullptr) {
        std::printf("error %lu\n", GetLastError());
    } else if (std::wcscmp(argv[1], L"control") == 0 && argc > 2) {
        SERVICE_STATUS status{};
        // _wtoi gives 0 for a code that is not a number. The status ControlService returns is
        // discarded and queried again, so the output matches the status command.
        if (ControlService(service, static_cast<DWORD>(_wtoi(argv[2])), &status)) {
            rc = PrintStatus(service);
        } else {
            std::printf("error %lu\n", GetLastError());
        }
    } else if (std::wcscmp(argv[1], L"config") == 0) {
        rc = PrintConfig(service);
    } else {
        rc = PrintStatus(service);
    }
    // rc is still 1 here when the service could not be opened.
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return rc;
}

/*
 * Installs, starts, stops and uninstalls the agent's service through the Service Control Manager's
 * API. Handles live in ScHandle, which closes them on scope exit, and AgentService pairs a service
 * handle with the manager handle it was opened through. Every failure becomes a ControlResult that
 * joins a description with the system's error, taken from GetLastError before later calls can
 * overwrite it. Install creates the registration or rewrites an existing one, then sets the
 * description, recovery, delayed start and preshutdown time-out in that order, stopping at the
 * first failure.
 */
#include "service/service_control.h"

#include "common/config/config.h"
#include "service/control_failure_windows.h"
#include "platform/com.h"
#include "platform/text.h"
#include "platform/windows_text.h"
#include "service/service_identity.h"

#include <string>
#include <vector>
#include <windows.h>

namespace {

using platform::AsWide;

// Owns one manager or service handle. With copying deleted and no move, OpenManager and
// OpenAgentService can return it by value only through guaranteed copy elision.
class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ~ScHandle() {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
    }
    SC_HANDLE get() const { return handle_; }
    // Closes any handle held before and takes the new one, which may be null.
    void reset(SC_HANDLE handle) {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
        handle_ = handle;
    }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    SC_HANDLE handle_;
};

const std::u16string& ServiceName() {
    // Built once and kept for the process, so the c_str() pointers handed to the API stay valid.
    static const std::u16string name(AGENT_SERVICE_NAME);
    return name;
}

ScHandle OpenManager() {
    return ScHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

ScHandle OpenAgentService(const ScHandle& manager, DWORD access) {
    return ScHandle(OpenServiceW(manager.get(), AsWide(ServiceName().c_str()), access));
}

// The agent's service opened with the given access, through a manager handle
// of its own; both are closed together.
class AgentService {
  public:
    // When the manager cannot be opened, the service handle stays null and GetLastError still
    // holds the manager's failure for the caller.
    explicit AgentService(DWORD access) : manager_(OpenManager()) {
        if (manager_) {
            service_.reset(OpenServiceW(manager_.get(), AsWide(ServiceName().c_str()), access));
        }
    }
    const ScHandle& get() const { return service_; }
    explicit operator bool() const { return static_cast<bool>(service_); }

  private:
    ScHandle manager_;
    ScHandle service_;
};

// The quoted command line the manager starts; a path without a drive letter
// is taken from the current directory. Empty when it would not fit in
// CONFIG_PATH_CAPACITY characters: a cut path could start another program.
std::u16string BuildCommandLine(std::u16string_view executablePath) {
    std::u16string full;
    // A second character ':' marks a drive-letter path, used unchanged; any other path is joined
    // to the current directory, so "agent.exe" run in C:\Work gives "\"C:\Work\agent.exe\"".
    if (executablePath.size() > 1 && executablePath[1] == u':') {
        full = executablePath;
    } else {
        std::u16string current(CONFIG_PATH_CAPACITY, u'\0');
        // On success n is the length without the terminator; a value at or above the capacity is
        // the size the directory would need, so it is refused rather than cut.
        const DWORD n = GetCurrentDirectoryW(CONFIG_PATH_CAPACITY, AsWide(current.data()));
        if (n == 0 || n >= CONFIG_PATH_CAPACITY) {
            return {};
        }
        current.resize(n);
        full = current;
        // A backslash is added only when the path lacks one at the start: C:\Work with
        // "\bin\agent.exe" gives C:\Work\bin\agent.exe.
        if (executablePath.empty() || executablePath[0] != u'\\') {
            full += u'\\';
        }
        full += executablePath;
    }
    std::u16string quoted = u"\"" + full + u"\"";
    // The two quotes count, so a full path two characters shorter than the capacity quotes to
    // exactly the capacity and is refused.
    if (quoted.size() >= CONFIG_PATH_CAPACITY) {
        return {};
    }
    return quoted;
}

bool QueryStatus(const ScHandle& service, SERVICE_STATUS& status) {
    return QueryServiceStatus(service.get(), &status) != FALSE;
}

// "what: the system's text (code)" for the calling thread's last error.
ControlResult SystemFailure(std::string_view what, DWORD error = GetLastError()) {
    // The default argument is evaluated at the call, before ControlFailure runs, so the code is
    // the failing call's own; it is passed both as an HRESULT and as decimal text.
    return ControlFailure(what, HRESULT_FROM_WIN32(error), std::to_string(error));
}

ControlResult OpenFailure(const ScHandle& manager) {
    // A manager handle that is present means the service's open was the step that failed.
    return SystemFailure(manager ? "cannot open the service"
                                 : "cannot open the Service Control Manager");
}

// The system's error when the stop control was not accepted; 0 when it was.
// Read before the handles close, which may change the thread's last error.
DWORD SendStopControl(SERVICE_STATUS& status) {
    // Both handles close when this function returns, after the error has been read into the return
    // value.
    const AgentService service(SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                               SERVICE_USER_DEFINED_CONTROL);
    if (!service) {
        return GetLastError();
    }
    // When the control is accepted, ControlService fills status with the service's state, and the
    // wait in StopInstalledService starts from it.
    if (!ControlService(service.get().get(), SERVICE_CONTROL_STOP, &status)) {
        return GetLastError();
    }
    return 0;
}

// Everything -install sets beside the registration itself; the first that
// cannot be set is the failure.
ControlResult SetRecoveryAndShutdown(SC_HANDLE service, ServiceStartType startType) {
    // A modifiable copy, because SERVICE_DESCRIPTIONW takes a non-const pointer.
    std::u16string description(AGENT_SERVICE_DESCRIPTION);
    SERVICE_DESCRIPTIONW info{AsWide(description.data())};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) {
        return SystemFailure("cannot set the description");
    }
    // One restart action per attempt, each after AGENT_RESTART_DELAY_MS; the failure count starts
    // again after AGENT_FAILURE_RESET_SECONDS without a failure.
    SC_ACTION actions[AGENT_RESTART_ATTEMPTS];
    for (SC_ACTION& action : actions) {
        action = {SC_ACTION_RESTART, AGENT_RESTART_DELAY_MS};
    }
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = AGENT_FAILURE_RESET_SECONDS;
    failure.cActions = AGENT_RESTART_ATTEMPTS;
    failure.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
        return SystemFailure("cannot set the recovery actions");
    }
    // Also when the service stops on its own with a non-zero exit code, as
    // it does when its session with the recognition server is lost.
    // Here and below, a manager without the setting (ERROR_INVALID_LEVEL:
    // Wine's) does without it; the rest of the registration stands.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
        GetLastError() != ERROR_INVALID_LEVEL) {
        return SystemFailure("cannot set the recovery flag");
    }
    // A demand-start service has no use for the delay: clearing it is tidy,
    // and a manager that refuses to touch the setting of such a service
    // (ERROR_INVALID_PARAMETER) is no failure.
    const bool automatic = startType == ServiceStartType::Auto;
    SERVICE_DELAYED_AUTO_START_INFO delayed{automatic ? TRUE : FALSE};
    // Worked cases: Auto fails on any error but ERROR_INVALID_LEVEL; Demand passes on
    // ERROR_INVALID_LEVEL or ERROR_INVALID_PARAMETER and fails on any other error.
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) &&
        GetLastError() != ERROR_INVALID_LEVEL &&
        (automatic || GetLastError() != ERROR_INVALID_PARAMETER)) {
        return SystemFailure("cannot set the delayed automatic start");
    }
    SERVICE_PRESHUTDOWN_INFO preshutdown{AGENT_PRESHUTDOWN_TIMEOUT_MS};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown) &&
        GetLastError() != ERROR_INVALID_LEVEL) {
        return SystemFailure("cannot set the preshutdown time-out");
    }
    return ControlResult::Success();
}

// The RPC service, which COM needs to reach the recognition server; the list
// ends with an empty name.
constexpr wchar_t kDependencies[] = L"RpcSs\0";

}  // namespace

ControlResult InstallService(std::u16string_view executablePath, ServiceStartType startType) {
    // The command line is built before the manager is opened, so a path that is too long fails
    // without touching the registration.
    const std::u16string commandLine = BuildCommandLine(executablePath);
    if (commandLine.empty()) {
        return ControlResult::Failure(
            "the executable's path is too long for a service command line");
    }
    const ScHandle manager = OpenManager();
    if (!manager) {
        return OpenFailure(manager);
    }
    const std::u16string displayName(AGENT_SERVICE_DISPLAY_NAME);
    const auto start = static_cast<DWORD>(startType);
    // SERVICE_ALL_ACCESS on create also covers the later ChangeServiceConfig2W calls on this
    // handle; with a null account the service runs as LocalSystem.
    ScHandle service(CreateServiceW(
        manager.get(), AsWide(ServiceName().c_str()), AsWide(displayName.c_str()),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
        AsWide(commandLine.c_str()), nullptr, nullptr, kDependencies, nullptr, nullptr));
    if (!service) {
        // Any failure other than an existing registration ends here; an existing one is reopened
        // and rewritten with the same values CreateServiceW would have set.
        if (GetLastError() != ERROR_SERVICE_EXISTS) {
            return SystemFailure("cannot create the service");
        }
        // The access includes SERVICE_CHANGE_CONFIG, which both ChangeServiceConfigW and
        // SetRecoveryAndShutdown need.
        service.reset(OpenServiceW(
            manager.get(), AsWide(ServiceName().c_str()),
            SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START));
        if (!service) {
            return OpenFailure(manager);
        }
        // Null load-order group, tag, account and password leave those settings as they are, so an
        // account set by hand survives a reinstall.
        if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, start,
                                  SERVICE_ERROR_NORMAL, AsWide(commandLine.c_str()), nullptr,
                                  nullptr, kDependencies, nullptr, nullptr,
                                  AsWide(displayName.c_str()))) {
            return SystemFailure("cannot update the service's registration");
        }
    }
    return SetRecoveryAndShutdown(service.get(), startType);
}

ControlResult StartInstalledService() {
    const ScHandle manager = OpenManager();
    if (!manager) {
        return OpenFailure(manager);
    }
    const ScHandle service = OpenAgentService(manager, SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) {
        return OpenFailure(manager);
    }
    // A service that is already running makes StartServiceW fail with
    // ERROR_SERVICE_ALREADY_RUNNING, which is reported as a failure.
    if (!StartServiceW(service.get(), 0, nullptr)) {
        return SystemFailure("the start request failed");
    }
    SERVICE_STATUS status{};
    if (!QueryStatus(service, status)) {
        return SystemFailure("cannot query the service's status");
    }
    // Polls for as long as the service reports START_PENDING, sleeping its wait hint, or one
    // second when it gives none.
    while (status.dwCurrentState == SERVICE_START_PENDING) {
        Sleep(status.dwWaitHint != 0 ? status.dwWaitHint : 1000);
        if (!QueryStatus(service, status)) {
            return SystemFailure("cannot query the service's status");
        }
    }
    if (status.dwCurrentState == SERVICE_RUNNING) {
        return ControlResult::Success();
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
        return ControlResult::Failure("the service did not start and stopped with exit code " +
                                      std::to_string(status.dwWin32ExitCode) +
                                      ", service-specific code " +
                                      std::to_string(status.dwServiceSpecificExitCode));
    }
    // Any other state, such as PAUSED, is reported by its numeric value.
    return ControlResult::Failure("the service did not reach RUNNING (state " +
                                  std::to_string(status.dwCurrentState) + ")");
}

ControlResult StopInstalledService() {
    SERVICE_STATUS status{};
    // The stop is sent through handles opened and closed inside SendStopControl; its error comes
    // back as a value because closing those handles may change GetLastError.
    if (const DWORD error = SendStopControl(status); error != 0) {
        return SystemFailure("the stop request failed", error);
    }
    // A second, separate pair of handles for polling; nothing runs between its open and the check,
    // so GetLastError still holds the open's error.
    const AgentService service(SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) {
        return SystemFailure("cannot open the service");
    }
    const ULONGLONG begin = GetTickCount64();
    bool seenCheckpoint = false;
    DWORD lastCheckpoint = 0;
    // Starts from the status ControlService returned, so a service that stopped at once skips the
    // loop.
    while (status.dwCurrentState != SERVICE_STOPPED) {
        // GetTickCount64 does not wrap, so the difference is the plain time elapsed since polling
        // began.
        if (GetTickCount64() - begin >= 30000) {
            // The last error is set to match, since this failure carries no system code of its
            // own.
            SetLastError(ERROR_TIMEOUT);
            return ControlResult::Failure("the service did not stop within 30 seconds");
        }
        // The wait hint is slept once for each new checkpoint, the first round included; while the
        // checkpoint stands still, the sleeps are one second. Example: checkpoint 1 with hint 5000
        // sleeps 5 s, checkpoint 1 again sleeps 1 s, checkpoint 2 sleeps its own hint.
        if (!seenCheckpoint || status.dwCheckPoint != lastCheckpoint) {
            seenCheckpoint = true;
            lastCheckpoint = status.dwCheckPoint;
            Sleep(status.dwWaitHint);
        } else {
            Sleep(1000);
        }
        if (!QueryStatus(service.get(), status)) {
            return SystemFailure("cannot query the service's status");
        }
    }
    // A stop counts only with exit code 0; after a failed start or a lost session, the agent's
    // service stops with a service-specific error and code 1.
    if (status.dwWin32ExitCode != 0) {
        SetLastError(status.dwWin32ExitCode);
        return ControlResult::Failure(
            "the service stopped with exit code " + std::to_string(status.dwWin32ExitCode) +
            ", service-specific code " + std::to_string(status.dwServiceSpecificExitCode));
    }
    return ControlResult::Success();
}

ControlResult UninstallInstalledService() {
    const ScHandle manager = OpenManager();
    if (!manager) {
        return OpenFailure(manager);
    }
    // DELETE is the only access DeleteService needs; a running service is only marked for deletion
    // and leaves the registry once it stops.
    const ScHandle service = OpenAgentService(manager, DELETE);
    if (!service) {
        // Nothing registered is nothing to remove.
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? ControlResult::Success()
                                                              : OpenFailure(manager);
    }
    if (!DeleteService(service.get())) {
        return SystemFailure("cannot delete the service");
    }
    return ControlResult::Success();
}

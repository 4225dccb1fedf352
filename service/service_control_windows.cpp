#include "service/service_control.h"

#include "common/config/config.h"
#include "platform/windows_text.h"
#include "service/service_identity.h"

#include <string>
#include <windows.h>

namespace {

using platform::AsWide;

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
    if (executablePath.size() > 1 && executablePath[1] == u':') {
        full = executablePath;
    } else {
        std::u16string current(CONFIG_PATH_CAPACITY, u'\0');
        const DWORD n = GetCurrentDirectoryW(CONFIG_PATH_CAPACITY, AsWide(current.data()));
        if (n == 0 || n >= CONFIG_PATH_CAPACITY) {
            return {};
        }
        current.resize(n);
        full = current;
        if (executablePath.empty() || executablePath[0] != u'\\') {
            full += u'\\';
        }
        full += executablePath;
    }
    std::u16string quoted = u"\"" + full + u"\"";
    if (quoted.size() >= CONFIG_PATH_CAPACITY) {
        return {};
    }
    return quoted;
}

bool QueryStatus(const ScHandle& service, SERVICE_STATUS& status) {
    return QueryServiceStatus(service.get(), &status) != FALSE;
}

bool SendStopControl(SERVICE_STATUS& status) {
    const AgentService service(SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                               SERVICE_USER_DEFINED_CONTROL);
    if (!service) {
        return false;
    }
    return ControlService(service.get().get(), SERVICE_CONTROL_STOP, &status) != FALSE;
}

bool DeleteInstalledService(const ScHandle& manager) {
    const ScHandle service = OpenAgentService(manager, DELETE);
    if (!service) {
        return false;
    }
    return DeleteService(service.get()) != FALSE;
}

}  // namespace

bool InstallService(std::u16string_view executablePath, ServiceStartType startType) {
    const std::u16string commandLine = BuildCommandLine(executablePath);
    if (commandLine.empty()) {
        return false;
    }
    const ScHandle manager = OpenManager();
    if (!manager) {
        return false;
    }
    const std::u16string displayName(AGENT_SERVICE_DISPLAY_NAME);
    const auto start = static_cast<DWORD>(startType);
    const ScHandle created(
        CreateServiceW(manager.get(), AsWide(ServiceName().c_str()), AsWide(displayName.c_str()),
                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                       AsWide(commandLine.c_str()), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (created) {
        std::u16string description(AGENT_SERVICE_DESCRIPTION);
        SERVICE_DESCRIPTIONW info{AsWide(description.data())};
        ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_DESCRIPTION, &info);
        return true;
    }
    if (GetLastError() == ERROR_SERVICE_EXISTS) {
        const ScHandle existing = OpenAgentService(
            manager, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS);
        if (existing) {
            ChangeServiceConfigW(existing.get(), SERVICE_WIN32_OWN_PROCESS, start,
                                 SERVICE_ERROR_NORMAL, AsWide(commandLine.c_str()), nullptr,
                                 nullptr, nullptr, nullptr, nullptr, AsWide(displayName.c_str()));
        }
    }
    return false;
}

bool StartInstalledService() {
    const AgentService service(SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) {
        return false;
    }
    const bool started = StartServiceW(service.get().get(), 0, nullptr) != FALSE;
    SERVICE_STATUS status{};
    if (!QueryStatus(service.get(), status)) {
        return false;
    }
    while (status.dwCurrentState == SERVICE_START_PENDING) {
        Sleep(status.dwWaitHint != 0 ? status.dwWaitHint : 1000);
        if (!QueryStatus(service.get(), status)) {
            return false;
        }
    }
    return started && status.dwCurrentState == SERVICE_RUNNING;
}

bool StopInstalledService() {
    SERVICE_STATUS status{};
    if (!SendStopControl(status)) {
        return false;
    }
    const AgentService service(SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) {
        return false;
    }
    const ULONGLONG begin = GetTickCount64();
    bool seenCheckpoint = false;
    DWORD lastCheckpoint = 0;
    while (status.dwCurrentState != SERVICE_STOPPED) {
        if (GetTickCount64() - begin >= 30000) {
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
        if (!seenCheckpoint || status.dwCheckPoint != lastCheckpoint) {
            seenCheckpoint = true;
            lastCheckpoint = status.dwCheckPoint;
            Sleep(status.dwWaitHint);
        } else {
            Sleep(1000);
        }
        if (!QueryStatus(service.get(), status)) {
            return false;
        }
    }
    if (status.dwWin32ExitCode != 0) {
        SetLastError(status.dwWin32ExitCode);
        return false;
    }
    return true;
}

bool UninstallInstalledService() {
    const ScHandle manager = OpenManager();
    if (!manager) {
        return false;
    }
    return DeleteInstalledService(manager);
}

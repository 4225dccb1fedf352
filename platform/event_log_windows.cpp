/*
 * Registers, removes and queries an Event Log source through its key under the Application log,
 * and writes events. Installing creates or opens that key and sets the message file and the
 * supported types. Each write registers a handle for the source, reports one event with a single
 * text argument and releases the handle at once, so no handle is kept between writes.
 */
#include "platform/event_log.h"

#include "platform/registry_key_windows.h"
#include "platform/windows_text.h"

#include <string>
#include <windows.h>

namespace platform {

namespace {

// The key path used for install, query and removal; each UTF-16 unit is copied unit for unit into
// a wchar_t, which on Windows is also 16 bits.
std::wstring SourceKey(std::u16string_view source) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
           std::wstring(source.begin(), source.end());
}

// Owns a handle from RegisterEventSourceW and deregisters it on destruction; a null handle means
// registration failed and is never passed to DeregisterEventSource.
class EventSourceHandle {
  public:
    explicit EventSourceHandle(std::u16string_view source)
        : handle_(
              RegisterEventSourceW(nullptr, std::wstring(source.begin(), source.end()).c_str())) {}
    EventSourceHandle(const EventSourceHandle&) = delete;
    EventSourceHandle& operator=(const EventSourceHandle&) = delete;
    ~EventSourceHandle() {
        if (handle_ != nullptr) {
            DeregisterEventSource(handle_);
        }
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

}  // namespace

bool InstallEventSource(std::u16string_view source, std::u16string_view messageFile) {
    const RegistryKey key(SourceKey(source).c_str(), KEY_SET_VALUE, RegistryKey::Mode::Create);
    if (!key) {
        return false;
    }
    const std::wstring file(messageFile.begin(), messageFile.end());
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The byte count includes the terminating null, which registry string data carries.
    // REG_EXPAND_SZ lets the path hold environment variables. True only when both values are
    // written.
    return RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(file.c_str()),
                          static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t))) ==
               ERROR_SUCCESS &&
           RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof(types)) == ERROR_SUCCESS;
}

bool RemoveEventSource(std::u16string_view source) {
    // A missing key counts as removed, so removing twice still succeeds.
    const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str());
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

bool SystemEventsOnStandardError() {
    return false;
}

bool EventSourceInstalled(std::u16string_view source) {
    return static_cast<bool>(RegistryKey(SourceKey(source).c_str(), KEY_QUERY_VALUE));
}

bool WriteSystemEvent(std::u16string_view source, EventSeverity severity, std::uint32_t id,
                      std::u16string_view text) {
    const EventSourceHandle handle(source);
    if (handle.get() == nullptr) {
        return false;
    }
    // Indexed by the severity's value, so its order must follow the enum: Information, Warning,
    // Error.
    static constexpr WORD kType[] = {EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE,
                                     EVENTLOG_ERROR_TYPE};
    // Copied so that the argument ends with a null, which a string_view need not.
    const std::u16string argument(text);
    const wchar_t* arguments[] = {AsWide(argument.c_str())};
    return ReportEventW(handle.get(), kType[static_cast<int>(severity)], 0, id, nullptr, 1, 0,
                        arguments, nullptr) != FALSE;
}

}  // namespace platform

/*
 * Writes each operator event to standard error as one line naming the source, the event id and its
 * severity. The calls that install, remove or query a source do nothing and report success, since
 * standard error has no registration.
 */
#include "platform/event_log.h"

#include "platform/text.h"

#include <cstdio>
#include <string>

namespace platform {

bool InstallEventSource(std::u16string_view, std::u16string_view) {
    return true;
}

bool RemoveEventSource(std::u16string_view) {
    return true;
}

bool EventSourceInstalled(std::u16string_view) {
    return true;
}

bool SystemEventsOnStandardError() {
    return true;
}

bool WriteSystemEvent(std::u16string_view source, EventSeverity severity, std::uint32_t id,
                      std::u16string_view text) {
    // Indexed by the severity's value, so its order must follow the enum: Information, Warning,
    // Error.
    static constexpr const char* kSeverity[] = {"information", "warning", "error"};
    const std::string line = Utf16ToUtf8(source) + ": event " + std::to_string(id) + " (" +
                             kSeverity[static_cast<int>(severity)] + "): " + Utf16ToUtf8(text) +
                             "\n";
    // One write, so that lines of concurrent events never interleave.
    return std::fwrite(line.data(), 1, line.size(), stderr) == line.size() &&
           std::fflush(stderr) == 0;
}

}  // namespace platform

#include "platform/open_files.h"

#include <windows.h>

namespace platform {

std::optional<std::uint64_t> RaiseOpenFilesLimit() {
    return std::nullopt;
}

std::optional<std::uint64_t> OpenDescriptorCount() {
    // Handles are no bounded resource here, and their count moves with every
    // thread and event of the process: not a measure of what clients hold.
    return std::nullopt;
}

std::optional<std::string> DescriptorShortage() {
    const DWORD error = GetLastError();
    if (error != ERROR_TOO_MANY_OPEN_FILES && error != ERROR_NO_SYSTEM_RESOURCES) {
        return std::nullopt;
    }
    return std::string(error == ERROR_TOO_MANY_OPEN_FILES ? "too many open files"
                                                          : "insufficient system resources");
}

}  // namespace platform

/*
 * Linux side of the descriptor limits: raises the soft descriptor limit to the hard one, and
 * counts open descriptors by listing /proc/self/fd. It also names the two errno values that mean
 * no descriptor is left.
 */
#include "platform/open_files.h"

#include <cerrno>
#include <dirent.h>
#include <sys/resource.h>

namespace platform {

std::optional<std::uint64_t> RaiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::nullopt;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If the raise is refused, the old soft limit is the one reported.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> OpenDescriptorCount() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(folder);
    // Entries starting with '.' are the folder's . and .. entries. The count includes the
    // descriptor that opendir itself holds, hence the one taken off.
    return count - 1;  // less the folder's own
}

std::optional<std::string> DescriptorShortage() {
    // Reads errno, so it must be called right after the failing call, before anything else changes
    // errno.
    switch (errno) {
        case EMFILE:
            return std::string("too many open files (EMFILE)");
        case ENFILE:
            return std::string("too many open files in the system (ENFILE)");
        default:
            return std::nullopt;
    }
}

}  // namespace platform

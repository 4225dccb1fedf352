/*
 * Linux look-ups for the shared data folder and the executable path, and folder creation. The data
 * folder comes from an environment override, from /var/lib when running as root, or from the
 * user's data folder. Each of these is created before it is returned.
 */
#include "platform/folders.h"

#include "platform/text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string HomeDataFolder() {
    // Only an absolute XDG_DATA_HOME is used; a relative or empty one falls through to HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return xdg;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.local/share";
    }
    return {};
}

bool MakeTree(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::string partial;
    std::size_t pos = 0;
    // Creates each prefix in turn: "/a/b" tries "/a", then "/a/b" once find returns npos. A folder
    // that already exists (EEXIST) is passed over, so repeated calls succeed.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // EEXIST is also reported for a file of that name, so the final stat checks that a folder is
    // really there.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::u16string> CommonAppDataFolder() {
    std::string folder;
    if (const char* set = std::getenv("QUORVANE_COMMON_APPDATA"); set != nullptr && *set != '\0') {
        folder = set;
    } else if (geteuid() == 0) {
        folder = "/var/lib";
    } else {
        folder = HomeDataFolder();
    }
    // When neither XDG_DATA_HOME nor HOME gives a folder, the empty path fails here and the result
    // is nullopt.
    if (!MakeTree(folder)) {
        return std::nullopt;
    }
    return Utf8ToUtf16(folder);
}

std::u16string ExecutablePath() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) {
        return {};
    }
    return Utf8ToUtf16(std::string_view(buffer, static_cast<std::size_t>(n)));
}

bool CreateFolderTree(std::u16string_view path) {
    return MakeTree(Utf16ToUtf8(path));
}

}  // namespace platform

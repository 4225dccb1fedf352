/*
 * Windows look-ups for the all-users data folder and the executable path, and folder creation
 * through the shell.
 */
#include "platform/folders.h"

#include "platform/windows_text.h"

#include <windows.h>
#include <shlobj.h>

namespace platform {

std::optional<std::u16string> CommonAppDataFolder() {
    wchar_t folder[MAX_PATH + 1] = {};
    // The last argument, TRUE, has the shell create the folder when it is missing.
    if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_COMMON_APPDATA, TRUE)) {
        return std::nullopt;
    }
    return std::u16string(AsU16(folder));
}

std::u16string ExecutablePath() {
    std::u16string path(2048, u'\0');
    const DWORD n = GetModuleFileNameW(nullptr, AsWide(path.data()), 2048);
    // A result equal to the buffer size means the path was cut short, so it is treated as a
    // failure rather than returned truncated.
    if (n == 0 || n >= 2048) {
        return {};
    }
    path.resize(n);
    return path;
}

bool CreateFolderTree(std::u16string_view path) {
    const std::u16string text(path);
    // SHCreateDirectoryExW creates every missing parent.
    const int rc = SHCreateDirectoryExW(nullptr, AsWide(text.c_str()), nullptr);
    return rc == ERROR_SUCCESS || rc == ERROR_ALREADY_EXISTS || rc == ERROR_FILE_EXISTS;
}

}  // namespace platform

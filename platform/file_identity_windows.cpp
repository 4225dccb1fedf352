#include "platform/file_identity.h"

#include "platform/windows_path.h"
#include "platform/windows_text.h"

#include <string>
#include <windows.h>

namespace platform {

std::optional<FileIdentity> IdentifyFile(std::u16string_view path) {
    const std::u16string name = WindowsFileName(path);
    // Opened for no access and shared every way: only its attributes are read,
    // and whoever holds the file keeps every right to it.
    const HANDLE file =
        CreateFileW(AsWide(name.c_str()), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL read = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!read) {
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace platform

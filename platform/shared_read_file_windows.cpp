/*
 * Backs SharedReadFile with a Win32 handle opened for sequential reading of an existing file on
 * disk; each failure leaves GetLastError's code in lastError_.
 */
#include "platform/shared_read_file.h"

#include "platform/windows_path.h"
#include "platform/windows_text.h"

#include <string>
#include <windows.h>

namespace platform {

bool SharedReadFile::Open(std::u16string_view path) {
    Close();
    const std::u16string name = WindowsFileName(path);
    // OPEN_EXISTING fails on a missing file rather than creating it; FILE_SHARE_READ lets others
    // read the file but not write or delete it while it is open.
    HANDLE h =
        CreateFileW(AsWide(name.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        lastError_ = GetLastError();
        return false;
    }
    // Pipes, consoles and character devices are refused with ERROR_INVALID_PARAMETER, and their
    // handle is closed at once.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        lastError_ = ERROR_INVALID_PARAMETER;
        CloseHandle(h);
        return false;
    }
    handle_ = h;
    return true;
}

bool SharedReadFile::IsOpen() const {
    return handle_ != INVALID_HANDLE_VALUE;
}

std::int64_t SharedReadFile::Size() const {
    LARGE_INTEGER size{};
    // Returns 0 both for an empty file and when the size cannot be read.
    return IsOpen() && GetFileSizeEx(handle_, &size) ? size.QuadPart : 0;
}

std::optional<std::size_t> SharedReadFile::Read(std::span<std::byte> buffer) {
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        lastError_ = GetLastError();
        return std::nullopt;
    }
    return got;
}

void SharedReadFile::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

}  // namespace platform

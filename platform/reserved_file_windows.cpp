/*
 * Backs ReservedFile with a Win32 file handle; failures are read from GetLastError into error_
 * under the system category, and writes and syncs go through the shared file-write helpers.
 */
#include "platform/reserved_file.h"

#include "platform/file_writes.h"
#include "platform/windows_path.h"
#include "platform/windows_text.h"

#include <algorithm>
#include <string>
#include <windows.h>

namespace platform {

namespace {

std::error_code LastError() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

}  // namespace

bool ReservedFile::Open(std::u16string_view path) {
    Close();
    const std::u16string name = WindowsFileName(path);
    // OPEN_ALWAYS creates the file when missing and otherwise keeps its bytes; FILE_SHARE_READ
    // lets others read it but not write or delete it while it is open.
    HANDLE h = CreateFileW(AsWide(name.c_str()), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = LastError();
        return false;
    }
    handle_ = h;
    return true;
}

bool ReservedFile::IsOpen() const {
    return handle_ != INVALID_HANDLE_VALUE;
}

std::optional<std::uint64_t> ReservedFile::Size() {
    LARGE_INTEGER size{};
    if (handle_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle_, &size)) {
        error_ = LastError();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool ReservedFile::WriteAt(std::uint64_t offset, std::span<const std::byte> bytes) {
    error_ = FileWriteAt(handle_, offset, bytes);
    return !error_;
}

bool ReservedFile::Sync() {
    error_ = FileSync(handle_);
    return !error_;
}

void ReservedFile::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        // The handle is reset after closing, so the destructor and a later Open do not close it a
        // second time.
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

}  // namespace platform

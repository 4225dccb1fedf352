#include "platform/append_file.h"

#include "platform/file_writes.h"
#include "platform/windows_text.h"

#include <algorithm>
#include <string>
#include <windows.h>

namespace platform {

bool AppendFile::Open(std::u16string_view path) {
    Close();
    const std::u16string name(path);
    // Append-only access with write sharing: every write lands at the end, so
    // the service and a control command started beside it (which waits for
    // the service while holding its own log open) both keep their lines.
    // Delete sharing lets either of them rename the file while the other
    // holds it. FILE_READ_ATTRIBUTES lets Size and IsAt ask about it.
    HANDLE h = CreateFileW(AsWide(name.c_str()), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = h;
    return true;
}

bool AppendFile::IsOpen() const {
    return handle_ != INVALID_HANDLE_VALUE;
}

bool AppendFile::Write(std::string_view bytes) {
    return handle_ != INVALID_HANDLE_VALUE && !FileAppend(handle_, std::as_bytes(std::span(bytes)));
}

std::uint64_t AppendFile::Size() const {
    LARGE_INTEGER size{};
    if (handle_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle_, &size)) {
        return 0;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool AppendFile::IsAt(std::u16string_view path) const {
    if (handle_ == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::u16string name(path);
    // No access asked: only the file's identity is read.
    HANDLE named =
        CreateFileW(AsWide(name.c_str()), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    const bool same = GetFileInformationByHandle(handle_, &a) &&
                      GetFileInformationByHandle(named, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

void AppendFile::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

}  // namespace platform

#include "platform/staged_file.h"

#include "platform/windows_text.h"

#include <algorithm>
#include <windows.h>

namespace platform {

namespace {

std::error_code LastError() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

bool NameTaken(DWORD error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

}  // namespace

bool StagedFile::CreateNew(const std::u16string& path, bool& exists) {
    HANDLE h = CreateFileW(AsWide(path.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        exists = NameTaken(GetLastError());
        error_ = LastError();
        return false;
    }
    handle_ = h;
    return true;
}

bool StagedFile::WriteSome(std::span<const std::byte> bytes, std::size_t& written) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handle_, bytes.data(), chunk, &n, nullptr)) {
        error_ = LastError();
        return false;
    }
    if (n == 0) {
        error_ = std::make_error_code(std::errc::no_space_on_device);
        return false;
    }
    written = n;
    return true;
}

bool StagedFile::FlushAndClose() {
    bool ok = FlushFileBuffers(handle_) != 0;
    if (!ok) {
        error_ = LastError();
    }
    if (!::CloseHandle(handle_) && ok) {
        error_ = LastError();
        ok = false;
    }
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
}

void StagedFile::CloseFile() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

bool StagedFile::RemoveTemporary() {
    return DeleteFileW(AsWide(temporary_.c_str())) != 0;
}

StagedFileCommit StagedFile::MoveIntoPlace(bool replace) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(AsWide(temporary_.c_str()), AsWide(destination_.c_str()), flags)) {
        return StagedFileCommit::Done;
    }
    const DWORD error = GetLastError();
    error_ = LastError();
    return NameTaken(error) ? StagedFileCommit::TargetExists : StagedFileCommit::Failed;
}

}  // namespace platform

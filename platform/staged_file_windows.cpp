/*
 * Backs StagedFile with Win32 calls: creation with CREATE_NEW and no sharing, appends through the
 * shared file-write helpers, a flush before closing, and MoveFileExW to give the file its final
 * name.
 */
#include "platform/staged_file.h"

#include "platform/file_writes.h"
#include "platform/windows_text.h"

#include <algorithm>
#include <windows.h>

namespace platform {

namespace {

std::error_code LastError() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// CreateFileW with CREATE_NEW reports ERROR_FILE_EXISTS and MoveFileExW reports
// ERROR_ALREADY_EXISTS; either one means the name is taken.
bool NameTaken(DWORD error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

}  // namespace

bool StagedFile::CreateNew(const std::u16string& path, bool& exists) {
    // Share mode 0 keeps every other opener out until the handle is closed.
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
    error_ = FileAppend(handle_, bytes);
    written = error_ ? 0 : bytes.size();
    return !error_;
}

bool StagedFile::FlushAndClose() {
    error_ = FileSync(handle_);
    bool ok = !error_;
    if (!::CloseHandle(handle_) && ok) {
        error_ = LastError();
        ok = false;
    }
    // The handle is forgotten even when the flush or the close failed.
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
    // Write-through makes the call return only once the move is on disk; without replace, a taken
    // destination makes the move fail.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(AsWide(temporary_.c_str()), AsWide(destination_.c_str()), flags)) {
        return StagedFileCommit::Done;
    }
    const DWORD error = GetLastError();
    error_ = LastError();
    return NameTaken(error) ? StagedFileCommit::TargetExists : StagedFileCommit::Failed;
}

}  // namespace platform

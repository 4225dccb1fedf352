/*
 * Keeps numbered copies of a file on Windows: GenerationsLock holds an exclusive lock on the
 * path's ".lock" side file for its lifetime, and TurnOverGenerations shifts each numbered copy up
 * one before moving the file to path.1.
 */
#include "platform/file_generations.h"

#include "platform/windows_text.h"

#include <string>
#include <windows.h>

namespace platform {

GenerationsLock::GenerationsLock(std::u16string_view path) {
    const std::u16string name = std::u16string(path) + u".lock";
    HANDLE h = CreateFileW(AsWide(name.c_str()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    handle_ = h;
    OVERLAPPED whole{};
    // One byte at offset 0 is locked; without LOCKFILE_FAIL_IMMEDIATELY this waits for any other
    // holder to let go.
    held_ = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole) != FALSE;
}

GenerationsLock::~GenerationsLock() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        if (held_) {
            OVERLAPPED whole{};
            UnlockFileEx(handle_, 0, 1, 0, &whole);
        }
        CloseHandle(handle_);
    }
}

// With generations 3, path.3 is deleted, path.2 becomes path.3, path.1 becomes path.2, and path
// becomes path.1; only that last move's failure is reported.
bool TurnOverGenerations(std::u16string_view path, std::uint32_t generations) {
    const std::u16string name(path);
    const auto generation = [&](std::uint32_t n) {
        const std::string digits = std::to_string(n);
        return name + u"." + std::u16string(digits.begin(), digits.end());
    };
    DeleteFileW(AsWide(generation(generations).c_str()));
    for (std::uint32_t n = generations; n > 1; --n) {
        MoveFileExW(AsWide(generation(n - 1).c_str()), AsWide(generation(n).c_str()),
                    MOVEFILE_REPLACE_EXISTING);
    }
    return MoveFileExW(AsWide(name.c_str()), AsWide(generation(1).c_str()),
                       MOVEFILE_REPLACE_EXISTING) != FALSE;
}

}  // namespace platform

/*
 * Backs ReservedFile with a POSIX descriptor; writes and syncs go through the shared file-write
 * helpers, and each call leaves its outcome in error_, which is cleared again on success.
 */
#include "platform/reserved_file.h"

#include "platform/file_writes.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool ReservedFile::Open(std::u16string_view path) {
    Close();
    const std::string name = Utf16ToUtf8(path);
    // Without O_TRUNC, existing contents and the room already taken stay; mode 0600 keeps the file
    // to its owner, and O_CLOEXEC keeps the descriptor from child processes.
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = {errno, std::generic_category()};
        return false;
    }
    return true;
}

bool ReservedFile::IsOpen() const {
    return fd_ >= 0;
}

std::optional<std::uint64_t> ReservedFile::Size() {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        // With no descriptor there is no call whose errno could explain the failure, so EBADF is
        // reported.
        error_ = {fd_ < 0 ? EBADF : errno, std::generic_category()};
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool ReservedFile::WriteAt(std::uint64_t offset, std::span<const std::byte> bytes) {
    error_ = FileWriteAt(fd_, offset, bytes);
    return !error_;
}

bool ReservedFile::Sync() {
    error_ = FileSync(fd_);
    return !error_;
}

void ReservedFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform

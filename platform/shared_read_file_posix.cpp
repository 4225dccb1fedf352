/*
 * Backs SharedReadFile with a read-only POSIX descriptor that Open keeps only for regular files;
 * each failure leaves its errno in lastError_.
 */
#include "platform/shared_read_file.h"

#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool SharedReadFile::Open(std::u16string_view path) {
    Close();
    const std::string name = Utf16ToUtf8(path);
    // O_NONBLOCK keeps the open itself from waiting, as it would on a FIFO with no writer, before
    // fstat gets the chance to reject the file.
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        lastError_ = static_cast<std::uint32_t>(errno);
        return false;
    }
    struct stat st {};
    // Only regular files: a FIFO or a device would block or never end.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat itself fails, st stays zeroed, so the code reported is EINVAL.
        lastError_ = static_cast<std::uint32_t>(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        Close();
        return false;
    }
    return true;
}

bool SharedReadFile::IsOpen() const {
    return fd_ >= 0;
}

std::int64_t SharedReadFile::Size() const {
    struct stat st {};
    // Returns 0 both for an empty file and when the size cannot be read.
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

std::optional<std::size_t> SharedReadFile::Read(std::span<std::byte> buffer) {
    // Retries reads cut short by a signal; a result of 0 means end of file.
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            lastError_ = static_cast<std::uint32_t>(errno);
            return std::nullopt;
        }
    }
}

void SharedReadFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform

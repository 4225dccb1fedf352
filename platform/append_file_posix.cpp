/*
 * Keeps one descriptor opened with O_APPEND, so the system puts each write at the current end of
 * the file even when other processes write to it as well. Open closes any earlier descriptor first
 * and converts the UTF-16 path to UTF-8 for the system calls. Size and IsAt ask about the open
 * descriptor through fstat.
 */
#include "platform/append_file.h"

#include "platform/file_writes.h"
#include "platform/posix_io.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool AppendFile::Open(std::u16string_view path) {
    Close();
    const std::string name = Utf16ToUtf8(path);
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

bool AppendFile::IsOpen() const {
    return fd_ >= 0;
}

// Loops until every byte is written, because write may take only part of the buffer; a write
// stopped by a signal (EINTR) is tried again, and any other error or a zero count ends the loop
// with false.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool AppendFile::Write(std::string_view bytes) {
    // Returns true only when FileAppend gives back a false or zero result.
    return fd_ >= 0 && !FileAppend(fd_, std::as_bytes(std::span(bytes)));
}

std::uint64_t AppendFile::Size() const {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

bool AppendFile::IsAt(std::u16string_view path) const {
    struct stat open {};
    struct stat named {};
    if (fd_ < 0 || ::fstat(fd_, &open) != 0 || ::stat(Utf16ToUtf8(path).c_str(), &named) != 0) {
        return false;
    }
    // A renamed or removed file makes stat fail or find a different device and inode, so the
    // result turns false.
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void AppendFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform

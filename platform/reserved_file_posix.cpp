#include "platform/reserved_file.h"

#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool ReservedFile::Open(std::u16string_view path) {
    Close();
    const std::string name = Utf16ToUtf8(path);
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
        error_ = {fd_ < 0 ? EBADF : errno, std::generic_category()};
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool ReservedFile::WriteAt(std::uint64_t offset, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error_ = n == 0 ? std::make_error_code(std::errc::no_space_on_device)
                            : std::error_code(errno, std::generic_category());
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool ReservedFile::Sync() {
    if (::fsync(fd_) != 0) {
        error_ = {errno, std::generic_category()};
        return false;
    }
    return true;
}

void ReservedFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform

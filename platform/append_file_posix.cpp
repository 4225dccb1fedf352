#include "platform/append_file.h"

#include "platform/posix_io.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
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
    return fd_ >= 0 && WriteAll(fd_, bytes);
}

void AppendFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform

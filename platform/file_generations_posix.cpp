/*
 * Serialises turnovers across processes with an flock on a lock file beside the target.
 * Generations shift by renames from the oldest down, so each rename lands on a name already freed.
 */
#include "platform/file_generations.h"

#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

GenerationsLock::GenerationsLock(std::u16string_view path) {
    const std::string name = Utf16ToUtf8(path) + ".lock";
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        return;
    }
    int rc = 0;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
}

GenerationsLock::~GenerationsLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock
    }
}

bool TurnOverGenerations(std::u16string_view path, std::uint32_t generations) {
    const std::string name = Utf16ToUtf8(path);
    const auto generation = [&](std::uint32_t n) { return name + "." + std::to_string(n); };
    ::unlink(generation(generations).c_str());
    for (std::uint32_t n = generations; n > 1; --n) {
        ::rename(generation(n - 1).c_str(), generation(n).c_str());
    }
    // Failed renames of generations are ignored, since gaps are allowed; only renaming the file
    // itself decides the result.
    return ::rename(name.c_str(), generation(1).c_str()) == 0;
}

}  // namespace platform

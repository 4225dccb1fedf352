/*
 * Takes the single-instance lock on Linux as a non-blocking exclusive flock on a file. The file is
 * named by the environment or placed in the product's data folder.
 */
#include "platform/instance_lock.h"

#include "platform/folders.h"
#include "platform/product_identity.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

std::u16string InstanceLockName() {
    if (const char* set = std::getenv("QUORVANE_LOCK_FILE"); set != nullptr && *set != '\0') {
        return Utf8ToUtf16(set);
    }
    // ProductDataFolder creates the data folder as it looks it up, so the lock file can then be
    // opened there.
    if (const auto folder = ProductDataFolder(); folder && !Product().instanceLock.empty()) {
        return JoinPath(*folder, Product().instanceLock);
    }
    return {};
}

InstanceLock AcquireInstanceLock() {
    const std::string path = Utf16ToUtf8(InstanceLockName());
    if (path.empty()) {
        return InstanceLock::Failed;
    }
    // Left open on purpose: the lock marks this instance until the process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return InstanceLock::Failed;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; any other error
    // gives Failed. The descriptor is closed on either path, so only an acquired lock keeps one
    // open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? InstanceLock::HeldElsewhere : InstanceLock::Failed;
    }
    return InstanceLock::Acquired;
}

}  // namespace platform

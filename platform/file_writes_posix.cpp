/*
 * Writes buffers whole with pwrite or write, looping over short writes and retrying on EINTR, and
 * syncs with fsync; success is an empty error_code.
 */
#include "platform/file_writes.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

namespace {

// What a write that takes nothing, or fails, says.
std::error_code WriteError(ssize_t n) {
    // A write that takes nothing from a nonempty buffer is read as a full disk; a negative return
    // keeps errno.
    return n == 0 ? std::make_error_code(std::errc::no_space_on_device)
                  : std::error_code(errno, std::generic_category());
}

}  // namespace

std::error_code FileWriteAt(NativeFile file, std::uint64_t offset,
                            std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return WriteError(n);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        // pwrite leaves the file position alone, so the offset moves here: 10 bytes at 100 with 4
        // taken go on as 6 bytes at 104.
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::error_code FileAppend(NativeFile file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return WriteError(n);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code FileSync(NativeFile file) {
    if (::fsync(file) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

}  // namespace platform

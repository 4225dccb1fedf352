// The test build of the file layer's seam (platform/file_writes.h): linked
// into a test executable in place of the product's, it reports each write
// and sync of a watched file to the fault plan (fault_injection.h) and
// fails or cuts there as the plan says; otherwise it does what the product's
// does.
#include "platform/file_writes.h"

#include "tests/support/fault_injection.h"

#include <array>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

// The path the descriptor is open on; empty when it cannot be told.
std::string PathOf(NativeFile file) {
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(file);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

std::error_code Injected() {
    return std::make_error_code(std::errc::io_error);
}

std::error_code WriteError(ssize_t n) {
    return n == 0 ? std::make_error_code(std::errc::no_space_on_device)
                  : std::error_code(errno, std::generic_category());
}

std::error_code WriteWhole(NativeFile file, const std::uint64_t* offset,
                           std::span<const std::byte> bytes) {
    const std::string path = PathOf(file);
    const bool watched = faulttest::Watched(path);
    auto point = watched ? faulttest::HoldFaultPoint() : std::unique_lock<std::recursive_mutex>();
    if (watched) {
        if (faulttest::FaultAt(faulttest::FaultOp::Write, path)) {
            return Injected();
        }
        const auto at =
            offset != nullptr ? *offset : static_cast<std::uint64_t>(::lseek(file, 0, SEEK_END));
        faulttest::KeepUnsynced(path, at, bytes.size());
    }
    std::uint64_t at = offset != nullptr ? *offset : 0;
    while (!bytes.empty()) {
        const ssize_t n = offset != nullptr
                              ? ::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(at))
                              : ::write(file, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return WriteError(n);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

std::error_code FileWriteAt(NativeFile file, std::uint64_t offset,
                            std::span<const std::byte> bytes) {
    return WriteWhole(file, &offset, bytes);
}

std::error_code FileAppend(NativeFile file, std::span<const std::byte> bytes) {
    return WriteWhole(file, nullptr, bytes);
}

std::error_code FileSync(NativeFile file) {
    const std::string path = PathOf(file);
    const bool watched = faulttest::Watched(path);
    auto point = watched ? faulttest::HoldFaultPoint() : std::unique_lock<std::recursive_mutex>();
    if (watched && faulttest::FaultAt(faulttest::FaultOp::Sync, path)) {
        return Injected();
    }
    if (::fsync(file) != 0) {
        return {errno, std::generic_category()};
    }
    if (watched) {
        faulttest::FileSynced(path);
    }
    return {};
}

}  // namespace platform

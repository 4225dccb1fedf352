/*
 * Writes buffers whole with WriteFile, at an offset carried in an OVERLAPPED or at the handle's
 * own position, and flushes with FlushFileBuffers; failures carry GetLastError's code.
 */
#include "platform/file_writes.h"

#include <algorithm>
#include <windows.h>

namespace platform {

namespace {

std::error_code LastError() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// Writes every byte, at `offset` when given; WriteFile may take part of a
// large buffer, and the rest follows.
std::error_code WriteWhole(NativeFile file, const std::uint64_t* offset,
                           std::span<const std::byte> bytes) {
    std::uint64_t at = offset != nullptr ? *offset : 0;
    while (!bytes.empty()) {
        OVERLAPPED position{};
        // The 64-bit offset is split in two: 0x100000010 gives OffsetHigh 1 and Offset 0x10.
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        // The count is a DWORD, so one call takes at most 1 GiB; a 3 GiB buffer needs at least
        // three calls.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD n = 0;
        // Without an OVERLAPPED the write goes at the current position, and at goes unused.
        if (!WriteFile(file, bytes.data(), chunk, &n, offset != nullptr ? &position : nullptr)) {
            return LastError();
        }
        if (n == 0) {
            return std::make_error_code(std::errc::no_space_on_device);
        }
        bytes = bytes.subspan(n);
        at += n;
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
    if (!FlushFileBuffers(file)) {
        return LastError();
    }
    return {};
}

}  // namespace platform

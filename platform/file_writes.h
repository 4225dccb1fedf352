// The system calls through which the agent's own files (the kept records,
// the gap reports, the log) reach the disk: whole writes at an offset or at
// the end, and the sync that makes them last. They are the file layer's one
// seam: built as a library of their own (platform_file_writes), so that a
// test executable can link its own definitions in their place and fail or
// cut the agent's writes where the system would. The product links these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace platform {

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
#else
using NativeFile = int;  // a descriptor
#endif

// Writes every byte at the offset, going on after short writes; the
// system's reason when it refuses (a full disk when it takes nothing).
std::error_code FileWriteAt(NativeFile file, std::uint64_t offset,
                            std::span<const std::byte> bytes);
// Writes every byte at the file's position (its end, for a file opened to
// append).
std::error_code FileAppend(NativeFile file, std::span<const std::byte> bytes);
// Writes the file's data through to the disk.
std::error_code FileSync(NativeFile file);

}  // namespace platform

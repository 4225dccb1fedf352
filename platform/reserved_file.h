// A file whose room on the disk is taken ahead of need and then written in
// place: bytes written over ones already there need no new room, so a write
// that fits the file still succeeds once the disk has filled up (on file
// systems that overwrite in place). Created when missing, never truncated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace platform {

class ReservedFile {
  public:
    ReservedFile() = default;
    ReservedFile(const ReservedFile&) = delete;
    ReservedFile& operator=(const ReservedFile&) = delete;
    ~ReservedFile() { Close(); }

    // Opens the file for reading and writing, creating it empty when missing.
    bool Open(std::u16string_view path);
    bool IsOpen() const;
    // The file's size; nullopt, with error() set, when it cannot be read.
    std::optional<std::uint64_t> Size();
    // Writes all bytes at the offset; false when the system refuses.
    bool WriteAt(std::uint64_t offset, std::span<const std::byte> bytes);
    // Grows the file to `size` bytes by writing zeros past its end (never a
    // sparse end, which would take its room only when written); false, with
    // the file possibly grown part of the way, when the disk has no more room.
    bool Extend(std::uint64_t size);
    // Writes the file's data through to the disk.
    bool Sync();
    void Close();

    // The system's reason for the last failure.
    std::error_code error() const { return error_; }

  private:
    std::error_code error_;
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
    int fd_ = -1;
#endif
};

}  // namespace platform

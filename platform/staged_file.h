// A file written under a temporary name beside its destination and given the
// destination's name only once it is complete: nobody sees the destination
// half written, an existing destination is replaced only when that is asked
// for, and a write that fails or is abandoned leaves the folder as it was.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

enum class StagedFileCommit {
    Done,          // the destination holds the data
    TargetExists,  // the destination exists and was not to be replaced; it is untouched
    Failed,        // error() says why; the destination is untouched
};

class StagedFile {
  public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~StagedFile() { Discard(); }

    // Creates a new temporary file in the destination's folder, never opening
    // a file that exists already; false when none can be made.
    bool Create(std::u16string_view destination);
    // Appends all bytes; false when the system refuses (a full disk, say).
    bool Write(std::span<const std::byte> bytes);
    // Writes the data through to the disk and gives the file the
    // destination's name, replacing an existing destination only when
    // `replace` is set. Whatever the outcome, the temporary file is gone.
    StagedFileCommit Commit(bool replace);
    // Closes and removes the temporary file, if there is one.
    void Discard();

    // The temporary file's path while it exists; empty otherwise.
    const std::u16string& temporary() const { return temporary_; }
    // The system's reason for the last failure.
    std::error_code error() const { return error_; }

  private:
    // The system's own calls, one file per OS.
    bool CreateNew(const std::u16string& path, bool& exists);
    bool WriteSome(std::span<const std::byte> bytes, std::size_t& written);
    bool FlushAndClose();
    void CloseFile();
    bool RemoveTemporary();
    StagedFileCommit MoveIntoPlace(bool replace);

    std::u16string destination_;
    std::u16string temporary_;
    std::error_code error_;
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
    int fd_ = -1;
#endif
};

}  // namespace platform

// A file opened for reading that others may read (and, on Windows, not write
// or delete) while it is open: the file data the access server streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

class SharedReadFile {
  public:
    SharedReadFile() = default;
    SharedReadFile(const SharedReadFile&) = delete;
    SharedReadFile& operator=(const SharedReadFile&) = delete;
    ~SharedReadFile() { Close(); }

    // Opens an existing regular file; false (with the system error available
    // from LastError) when it cannot be opened.
    bool Open(std::u16string_view path);
    bool IsOpen() const;
    std::int64_t Size() const;
    // Reads up to buffer.size() bytes; nullopt on a read error.
    std::optional<std::size_t> Read(std::span<std::byte> buffer);
    void Close();
    // The system error of the last failed call (errno / GetLastError()).
    std::uint32_t LastError() const { return lastError_; }

  private:
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
    int fd_ = -1;
#endif
    std::uint32_t lastError_ = 0;
};

}  // namespace platform

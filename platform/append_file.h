// A file opened for appending only: created if missing, never truncated;
// every write lands whole at the end, also when other processes append to it.
// Another process may rename or remove the file while it is open (Windows:
// it is opened with delete sharing); IsAt tells when that happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class AppendFile {
  public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { Close(); }

    bool Open(std::u16string_view path);
    bool IsOpen() const;
    // Appends all bytes; false if the write failed or was short.
    bool Write(std::string_view bytes);
    void Close();
    // The open file's size; 0 when it is not open or cannot be read.
    std::uint64_t Size() const;
    // Whether `path` still names the open file: false once another process
    // has renamed or removed it, or when it is not open.
    bool IsAt(std::u16string_view path) const;

  private:
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
    int fd_ = -1;
#endif
};

}  // namespace platform

// A file opened for appending only: created if missing, never truncated;
// every write lands whole at the end, also when other processes append to it.
#pragma once

#include <cstddef>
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

  private:
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
    int fd_ = -1;
#endif
};

}  // namespace platform

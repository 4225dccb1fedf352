// An open registry key under HKEY_LOCAL_MACHINE, closed when it goes out of
// scope: the one owner of registry handles for the configuration store and the
// event source.
#pragma once

#include <windows.h>

namespace platform {

class RegistryKey {
  public:
    enum class Mode { Open, Create };

    // The key at `path`, opened (or created when missing, for Create) with
    // `access`; empty when that failed, with the system's error in `status`.
    RegistryKey(const wchar_t* path, REGSAM access, Mode mode = Mode::Open) {
        status_ = mode == Mode::Create
                      ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr,
                                        REG_OPTION_NON_VOLATILE, access, nullptr, &key_, nullptr)
                      : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &key_);
        if (status_ != ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }

    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }
    LSTATUS status() const { return status_; }

  private:
    HKEY key_ = nullptr;
    LSTATUS status_ = ERROR_SUCCESS;
};

}  // namespace platform

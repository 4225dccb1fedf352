#include "common/config/config_store.h"

#include "common/config/config.h"
#include "platform/windows_text.h"

#include <string>
#include <windows.h>

namespace {

// An open handle of the configuration key, created if missing.
class ConfigKey {
  public:
    explicit ConfigKey(REGSAM access) {
        const std::u16string path(CONFIG_KEY_PATH);
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, platform::AsWide(path.c_str()), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, access, nullptr, &key_,
                            nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    ConfigKey(const ConfigKey&) = delete;
    ConfigKey& operator=(const ConfigKey&) = delete;
    ~ConfigKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

}  // namespace

bool ReadConfigValue(std::u16string_view valueName, std::span<std::byte> data, std::size_t& size) {
    const ConfigKey key(KEY_READ);
    if (key.get() == nullptr) {
        return false;
    }
    const std::u16string name(valueName);
    DWORD bytes = static_cast<DWORD>(data.size());
    if (RegQueryValueExW(key.get(), platform::AsWide(name.c_str()), nullptr, nullptr,
                         reinterpret_cast<BYTE*>(data.data()), &bytes) != ERROR_SUCCESS) {
        return false;
    }
    size = bytes;
    return true;
}

bool WriteConfigValue(std::u16string_view valueName, ConfigType type,
                      std::span<const std::byte> data) {
    const ConfigKey key(KEY_WRITE);
    if (key.get() == nullptr) {
        return false;
    }
    const std::u16string name(valueName);
    return RegSetValueExW(key.get(), platform::AsWide(name.c_str()), 0, static_cast<DWORD>(type),
                          reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

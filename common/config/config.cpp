#include "common/config/config.h"

#include "common/config/config_store.h"
#include "platform/text.h"

#include <cstring>
#include <vector>

namespace {

template <typename T>
bool ReadFixed(std::u16string_view valueName, T* value) {
    std::byte data[sizeof(T)];
    std::size_t size = 0;
    if (!ReadConfigValue(valueName, data, size)) {
        return false;
    }
    // Data shorter than the variable fills its low-order bytes only.
    std::memcpy(value, data, size);
    return true;
}

template <typename T>
bool WriteFixed(std::u16string_view valueName, ConfigType type, T value) {
    std::byte data[sizeof(T)];
    std::memcpy(data, &value, sizeof(T));
    return WriteConfigValue(valueName, type, data);
}

}  // namespace

bool ReadRegString(std::u16string_view valueName, std::span<char16_t> buffer) {
    if (buffer.empty()) {
        return false;
    }
    std::size_t size = 0;
    if (!ReadConfigValue(valueName, std::as_writable_bytes(buffer), size)) {
        return false;
    }
    const std::size_t units = size / sizeof(char16_t);
    for (std::size_t i = 0; i < units; ++i) {
        if (buffer[i] == u'\0') {
            return true;
        }
    }
    if (units >= buffer.size()) {
        return false;  // no room left for the terminator
    }
    buffer[units] = u'\0';
    return true;
}

std::optional<std::u16string> ReadRegText(std::u16string_view valueName) {
    std::u16string text(CONFIG_PATH_CAPACITY, u'\0');
    if (!ReadRegString(valueName, text)) {
        return std::nullopt;
    }
    text.resize(platform::TerminatedLength(text.data(), text.size()));
    return text;
}

std::optional<std::u16string> ReadRegisterPath() {
    return ReadRegText(CONFIG_DATABASE_FILE_PATH);
}

bool ReadRegDword(std::u16string_view valueName, std::uint32_t* value) {
    return ReadFixed(valueName, value);
}

bool ReadRegClearLast(std::uint64_t* value) {
    return ReadFixed(CONFIG_DATABASE_CLEAR_LAST, value);
}

bool WriteRegString(std::u16string_view text, std::u16string_view valueName) {
    std::vector<char16_t> data(text.begin(), text.end());
    data.push_back(u'\0');
    return WriteConfigValue(valueName, ConfigType::String,
                            std::as_bytes(std::span<const char16_t>(data)));
}

bool WriteRegClearDay() {
    return WriteFixed<std::uint32_t>(CONFIG_DATABASE_CLEAR_DAY, ConfigType::Dword, 1);
}

bool WriteRegClearLast(std::uint64_t value) {
    return WriteFixed(CONFIG_DATABASE_CLEAR_LAST, ConfigType::Qword, value);
}

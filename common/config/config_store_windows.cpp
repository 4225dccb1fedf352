/*
 * Reads, writes, deletes and lists configuration settings kept as the values of one registry key.
 * Each call opens that key afresh through ConfigKey with only the access it needs, creating the
 * key when it is missing, and lets the handle close as the call returns. The registry's own value
 * types travel through ConfigType unchanged, so a write stores the caller's type and a listing
 * reports each stored one.
 */
#include "common/config/config_store.h"

#include "common/config/config.h"
#include "platform/registry_key_windows.h"
#include "platform/text.h"
#include "platform/windows_text.h"

#include <string>
#include <vector>
#include <windows.h>

namespace {

// An open handle of the configuration key, created if missing.
platform::RegistryKey ConfigKey(REGSAM access) {
    // Copied into an owned string so that c_str yields the terminated text the registry call
    // needs.
    const std::u16string path(CONFIG_KEY_PATH);
    return platform::RegistryKey(platform::AsWide(path.c_str()), access,
                                 platform::RegistryKey::Mode::Create);
}

}  // namespace

bool ReadConfigValue(std::u16string_view valueName, std::span<std::byte> data, std::size_t& size) {
    const platform::RegistryKey key = ConfigKey(KEY_READ);
    if (key.get() == nullptr) {
        return false;
    }
    // A string_view need not be terminated, so the name is copied before it goes to the registry.
    const std::u16string name(valueName);
    // In, the buffer's capacity; out, the bytes stored. A value larger than the buffer fails the
    // call, and size is left untouched on any failure.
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
    const platform::RegistryKey key = ConfigKey(KEY_WRITE);
    if (key.get() == nullptr) {
        return false;
    }
    const std::u16string name(valueName);
    // ConfigType is cast straight to the registry's type code, so its values must match those
    // codes.
    return RegSetValueExW(key.get(), platform::AsWide(name.c_str()), 0, static_cast<DWORD>(type),
                          reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

bool DeleteConfigValue(std::u16string_view valueName) {
    const platform::RegistryKey key = ConfigKey(KEY_WRITE);
    if (key.get() == nullptr) {
        return false;
    }
    const std::u16string name(valueName);
    const LSTATUS status = RegDeleteValueW(key.get(), platform::AsWide(name.c_str()));
    // Deleting a value that does not exist counts as success, so repeating a delete is harmless.
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

ConfigListing ListConfigEntries() {
    ConfigListing listing;
    listing.store =
        "Configuration key HKEY_LOCAL_MACHINE\\" + platform::Utf16ToUtf8(CONFIG_KEY_PATH);
    const platform::RegistryKey key = ConfigKey(KEY_READ);
    if (key.get() == nullptr) {
        listing.problem = "cannot be opened or created";
        return listing;
    }
    listing.opened = true;
    std::vector<wchar_t> name(16384);  // the longest value name and its terminator
    for (DWORD index = 0;; ++index) {
        // Reset on every pass, because each call overwrites it with the length of the name it
        // returned.
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD type = 0;
        DWORD size = 0;
        // With no data buffer, only the value's type and byte size are reported; any error ends
        // the listing.
        if (RegEnumValueW(key.get(), index, name.data(), &nameLength, nullptr, &type, nullptr,
                          &size) != ERROR_SUCCESS) {
            break;  // ERROR_NO_MORE_ITEMS once every value was seen
        }
        if (nameLength == 0) {
            continue;  // the key's unnamed default value is no setting
        }
        ConfigEntry entry;
        // The returned length leaves out the terminator, so exactly the name's characters are
        // copied.
        entry.name.assign(platform::AsU16(name.data()), nameLength);
        entry.label = "value \"" + platform::Utf16ToUtf8(entry.name) + "\"";
        entry.readable = true;
        entry.type = static_cast<ConfigType>(type);
        entry.size = size;
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

// The typed value store under the configuration routines: the registry key on
// Windows, a file store on Linux. Value names compare without regard to ASCII
// case, as registry value names do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The registry's type codes, kept in both stores.
enum class ConfigType : std::uint32_t { String = 1, Dword = 4, Qword = 11 };

// Copies the value's data into `data` if it fits, and sets `size` to its length
// in bytes. False when the key cannot be opened or created, the value is
// missing, or its data is longer than `data`.
bool ReadConfigValue(std::u16string_view valueName, std::span<std::byte> data, std::size_t& size);

// Stores the value with the given type and data, replacing any value of that name.
bool WriteConfigValue(std::u16string_view valueName, ConfigType type,
                      std::span<const std::byte> data);

// Removes the value; a value that is not there is no failure.
bool DeleteConfigValue(std::u16string_view valueName);

// One entry of the store as it stands, for the check of the configuration
// (CheckConfiguration in config.h): a line of the file, or a registry value.
struct ConfigEntry {
    std::string label;    // where it is: "line 4", "value \"NetworkPort\""
    std::string text;     // the line as written; empty for a registry value
    std::u16string name;  // the value name; for an unreadable line, the one it seems to give
    bool readable = false;
    std::string problem;  // what keeps an unreadable entry from being read
    ConfigType type = ConfigType::String;
    std::size_t size = 0;  // bytes of data
};

struct ConfigListing {
    std::string store;  // "Configuration file PATH", "Configuration key KEY"
    bool opened = false;
    std::string problem;  // why the store cannot be opened
    // In the store's order: of two entries of one name, the later is read.
    // Blank lines, comments and the key's header are not entries.
    std::vector<ConfigEntry> entries;
};

// Every entry of the store, opening (and so creating) it as a read does.
ConfigListing ListConfigEntries();

// The typed value store under the configuration routines: the registry key on
// Windows, a file store on Linux. Value names compare without regard to ASCII
// case, as registry value names do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The registry's type codes, kept in both stores.
enum class ConfigType : std::uint32_t { String = 1, Dword = 4, Qword = 11 };

// Copies the value's data into `data` if it fits, and sets `size` to its length
// in bytes. False when the key cannot be opened or created, the value is
// missing, or its data is longer than `data`.
bool ReadConfigValue(std::u16string_view valueName, std::span<std::byte> data, std::size_t& size);

// Stores the value with the given type and data, replacing any value of that name.
bool WriteConfigValue(std::u16string_view valueName, ConfigType type,
                      std::span<const std::byte> data);

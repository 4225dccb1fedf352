// The service's settings: one configuration key, read at the moment a value is
// needed. Windows keeps the key in the registry under HKEY_LOCAL_MACHINE;
// Linux keeps it in a file store with the same typed values (config_store.h).
// None of these routines logs; each opens the key (creating it, for readers
// too), reads or writes one value and closes it again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::u16string_view CONFIG_KEY_PATH =
    u"Software\\Velmora\\Quorvane\\Quorvane ABBYY RS\\Params";

// Value names.
inline constexpr std::u16string_view CONFIG_ABBYYRS_SERVER = u"ABBYYRSServer";
inline constexpr std::u16string_view CONFIG_NETWORK_PORT = u"NetworkPort";
inline constexpr std::u16string_view CONFIG_DATABASE_FILE_PATH = u"DataBaseFilePath";
inline constexpr std::u16string_view CONFIG_LOG_LEVEL = u"LogLevel";
inline constexpr std::u16string_view CONFIG_LOG_FILE_PATH = u"LogFilePathSvc";
inline constexpr std::u16string_view CONFIG_SERVICE_FILE_PATH = u"ServiceFilePath";
inline constexpr std::u16string_view CONFIG_DATABASE_CLEAR_ENABLED = u"DatabaseClearEnabled";
inline constexpr std::u16string_view CONFIG_DATABASE_CLEAR_DAY = u"DatabaseClearDay";
inline constexpr std::u16string_view CONFIG_DATABASE_CLEAR_TIME = u"DatabaseClearTime";
inline constexpr std::u16string_view CONFIG_DATABASE_CLEAR_LAST = u"DatabaseClearLast";
// Who may connect to the access server (addresses and networks); loopback
// only when missing.
inline constexpr std::u16string_view CONFIG_ALLOWED_CLIENTS = u"AllowedClients";

// Size of every path and name buffer: 2047 characters and the terminator.
inline constexpr std::size_t CONFIG_PATH_CAPACITY = 2048;

// Copies a value into the buffer, zero-terminated within it. A value whose
// data (with a terminator) does not fit counts as missing. The stored type is
// not compared: any data that fits is copied.
bool ReadRegString(std::u16string_view valueName, std::span<char16_t> buffer);
// A string value without its terminator, read as ReadRegString reads it into
// a buffer of CONFIG_PATH_CAPACITY characters; nullopt when that read fails.
std::optional<std::u16string> ReadRegText(std::u16string_view valueName);
// DataBaseFilePath, the register file's path, the same way.
std::optional<std::u16string> ReadRegisterPath();
// Copies a value of at most 4 bytes into the variable; a failed read leaves it.
bool ReadRegDword(std::u16string_view valueName, std::uint32_t* value);
// Copies DatabaseClearLast (at most 8 bytes) into the variable.
bool ReadRegClearLast(std::uint64_t* value);
// Writes the text with its terminator as a string value.
bool WriteRegString(std::u16string_view text, std::u16string_view valueName);
// Writes DatabaseClearDay as the 32-bit value 1.
bool WriteRegClearDay();
// Writes DatabaseClearLast as a 64-bit value.
bool WriteRegClearLast(std::uint64_t value);

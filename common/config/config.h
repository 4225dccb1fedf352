// The service's settings: one configuration key, read at the moment a value is
// needed. Windows keeps the key in the registry under HKEY_LOCAL_MACHINE;
// Linux keeps it in a file store with the same typed values (config_store.h).
// None of these routines logs; each opens the key (creating it, for readers
// too), reads or writes one value and closes it again.
#pragma once

#include "common/config/config_store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::u16string_view CONFIG_KEY_PATH =
    u"Software\\Velmora\\Quorvane\\Quorvane ABBYY RS\\Params";

// Value names.
inline constexpr std::u16string_view CONFIG_ABBYYRS_SERVER = u"ABBYYRSServer";
inline constexpr std::u16string_view CONFIG_NETWORK_PORT = u"NetworkPort";
inline constexpr std::u16string_view CONFIG_DATABASE_FILE_PATH = u"DataBaseFilePath";
inline constexpr std::u16string_view CONFIG_LOG_LEVEL = u"LogLevel";
inline constexpr std::u16string_view CONFIG_LOG_FILE_PATH = u"LogFilePathSvc";
inline constexpr std::u16string_view CONFIG_SERVICE_FILE_PATH = u"ServiceFilePath";
// The log file's size, in bytes, past which it turns over into numbered
// generations, and how many generations are kept.
inline constexpr std::u16string_view CONFIG_LOG_FILE_MAX_SIZE = u"LogFileMaxSize";
inline constexpr std::u16string_view CONFIG_LOG_FILE_GENERATIONS = u"LogFileGenerations";
inline constexpr std::u16string_view CONFIG_DATABASE_CLEAR_ENABLED = u"DatabaseClearEnabled";
inline constexpr std::u16string_view CONFIG_DATABASE_CLEAR_DAY = u"DatabaseClearDay";
inline constexpr std::u16string_view CONFIG_DATABASE_CLEAR_TIME = u"DatabaseClearTime";
inline constexpr std::u16string_view CONFIG_DATABASE_CLEAR_LAST = u"DatabaseClearLast";
// The share of the listed results past which one check run marks none removed.
inline constexpr std::u16string_view CONFIG_DATABASE_CLEAR_MAX_REMOVED_PERCENT =
    u"DatabaseClearMaxRemovedPercent";
// Who may connect to the access server (addresses and networks); loopback
// only when missing.
inline constexpr std::u16string_view CONFIG_ALLOWED_CLIENTS = u"AllowedClients";
// Most client connections open at once; one more is refused. Missing or 0:
// derived from the open-files limit.
inline constexpr std::u16string_view CONFIG_MAX_CLIENT_CONNECTIONS = u"MaxClientConnections";
// Seconds after which a client connection with nothing asked since its last
// reply is closed; missing or 0: never (a search core may keep its
// connection between crawls).
inline constexpr std::u16string_view CONFIG_CLIENT_IDLE_TIMEOUT = u"ClientIdleTimeout";
// The share of MaxClientConnections, in percent, past which one address's
// connections give way to another address's at the limit.
inline constexpr std::u16string_view CONFIG_CLIENT_ADDRESS_SHARE_PERCENT =
    u"ClientAddressSharePercent";
// Result folders looked through, after a capture gap, for documents completed
// while nothing was captured: folders separated by ';'; missing or empty: none.
inline constexpr std::u16string_view CONFIG_BACKFILL_FOLDERS = u"BackfillFolders";
// 0: the documents found are only reported; 1: they are registered.
inline constexpr std::u16string_view CONFIG_BACKFILL_MODE = u"BackfillMode";
// More documents than this in one gap are reported, never registered.
inline constexpr std::u16string_view CONFIG_BACKFILL_MAX_DOCUMENTS = u"BackfillMaxDocuments";
// Extensions separated by ';', best first: of the files of one document, the
// one whose extension comes first is registered as its source.
inline constexpr std::u16string_view CONFIG_BACKFILL_SOURCE_EXTENSIONS =
    u"BackfillSourceExtensions";

// 0: -install makes no firewall rule for the access port (and removes the one
// it made before); missing or any other value: it makes one (Windows).
inline constexpr std::u16string_view CONFIG_FIREWALL_RULE = u"FirewallRule";

// The access port while NetworkPort is missing.
inline constexpr std::uint32_t CONFIG_DEFAULT_NETWORK_PORT = 5985;

// Size of every path and name buffer: 2047 characters and the terminator.
inline constexpr std::size_t CONFIG_PATH_CAPACITY = 2048;

// Every value the service reads or writes, with the type its reader expects
// and what the service uses while the value is missing or cannot be read. A
// new setting adds its line here: the check of the stored configuration knows
// the values from this table.
// A 32-bit value's range: a value outside it is a configuration problem, and
// `outside` says what the service does with it.
struct ConfigValue {
    std::u16string_view name;
    ConfigType type;
    std::string_view fallback;
    std::uint32_t least = 0;
    std::uint32_t most = UINT32_MAX;
    std::string_view outside = {};
    // What a value that is set but cannot be read as its type makes the
    // service do; empty: it keeps its default, as if missing.
    std::string_view unreadable = {};
};
// The port a NetworkPort value must name; any other fails the start, since
// a search core set to the configured port would never find the agent.
inline constexpr std::uint32_t CONFIG_PORT_LEAST = 1;
inline constexpr std::uint32_t CONFIG_PORT_MOST = 65535;
// The most log generations kept: each turn-over renames every one of them.
inline constexpr std::uint32_t CONFIG_LOG_FILE_GENERATIONS_MOST = 1000;
inline constexpr ConfigValue CONFIG_VALUES[] = {
    {CONFIG_ABBYYRS_SERVER, ConfigType::String, "127.0.0.1"},
    {CONFIG_NETWORK_PORT, ConfigType::Dword, "5985", CONFIG_PORT_LEAST, CONFIG_PORT_MOST,
     "the service does not start", "the service does not start"},
    {CONFIG_DATABASE_FILE_PATH, ConfigType::String,
     "the register in the agent's data folder, written back"},
    {CONFIG_LOG_LEVEL, ConfigType::Dword, "0 (errors only)", 0, 2,
     "it acts as 2 (everything is logged)"},
    {CONFIG_LOG_FILE_PATH, ConfigType::String, "the log in the agent's data folder, written back"},
    {CONFIG_LOG_FILE_MAX_SIZE, ConfigType::Dword, "10485760 (10 MB; 0: the log never turns over)"},
    {CONFIG_LOG_FILE_GENERATIONS, ConfigType::Dword, "5", 1, CONFIG_LOG_FILE_GENERATIONS_MOST,
     "the nearest end of the range is used"},
    {CONFIG_SERVICE_FILE_PATH, ConfigType::String, "none (only -install writes it)"},
    {CONFIG_DATABASE_CLEAR_ENABLED, ConfigType::Dword, "0 (no scheduled check)"},
    {CONFIG_DATABASE_CLEAR_DAY, ConfigType::Dword, "1, written back", 1, UINT32_MAX,
     "the scheduled check writes 1 in its place and runs a day later"},
    {CONFIG_DATABASE_CLEAR_TIME, ConfigType::Dword, "0 (00:00)"},
    {CONFIG_DATABASE_CLEAR_LAST, ConfigType::Qword, "0 (no check yet)"},
    {CONFIG_DATABASE_CLEAR_MAX_REMOVED_PERCENT, ConfigType::Dword, "10 (100 or more: no limit)"},
    {CONFIG_ALLOWED_CLIENTS, ConfigType::String, "loopback only (127.0.0.0/8)"},
    {CONFIG_MAX_CLIENT_CONNECTIONS, ConfigType::Dword,
     "a quarter of the open-files limit less a reserve, at most 4096 (1024 on Windows)"},
    {CONFIG_CLIENT_IDLE_TIMEOUT, ConfigType::Dword, "0 (idle clients are kept)"},
    {CONFIG_CLIENT_ADDRESS_SHARE_PERCENT, ConfigType::Dword, "50 (100 or more: no share)"},
    {CONFIG_BACKFILL_FOLDERS, ConfigType::String, "none (capture gaps are not looked into)"},
    {CONFIG_BACKFILL_MODE, ConfigType::Dword, "0 (documents found are reported only)", 0, 1,
     "it acts as 0 (documents found are reported only)"},
    {CONFIG_BACKFILL_MAX_DOCUMENTS, ConfigType::Dword, "5000"},
    {CONFIG_BACKFILL_SOURCE_EXTENSIONS, ConfigType::String, ".pdf;.tif;.tiff;.jpg;.jpeg;.png;.bmp"},
    {CONFIG_FIREWALL_RULE, ConfigType::Dword, "1 (-install makes the firewall rule)"},
};

// What is wrong with the stored configuration, one text per finding, each
// naming the file and line (or the key and value) and what the service uses
// instead: a line that cannot be read, a name not in CONFIG_VALUES, a value
// of a type or size its reader cannot take, a value set twice, a number
// outside its range (DatabaseClearTime: not a time of day). Empty when all
// is well. Like the routines below, it does not log: the caller does.
std::vector<std::string> CheckConfiguration();

// Whether the store holds an entry of this name, readable or not: a value
// that is set but cannot be read differs from one that is missing.
bool ConfigValueSet(std::u16string_view valueName);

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

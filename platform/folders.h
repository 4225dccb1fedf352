// Well-known folders and paths: the all-users application-data folder, the
// executable's own path, and folder creation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The separator the system builds its paths with.
#ifdef _WIN32
inline constexpr char16_t kPathSeparator = u'\\';
#else
inline constexpr char16_t kPathSeparator = u'/';
#endif

// The all-users application-data folder, created if missing. Windows: the
// CSIDL_COMMON_APPDATA special folder (C:\ProgramData). Linux: the folder in
// QUORVANE_COMMON_APPDATA if set, otherwise /var/lib for root and
// $XDG_DATA_HOME (or ~/.local/share) for other users. nullopt on failure.
std::optional<std::u16string> CommonAppDataFolder();

// folder + separator + name; no second separator when folder already ends with one.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name);

// The product's folder (ProductIdentity::dataFolder) in the all-users
// application-data folder, where the log, the register and the Linux
// data-protection key live by default; created (with its parents) if
// missing, a failure to create it being ignored. nullopt when the
// application-data folder itself cannot be had, or no product is named.
std::optional<std::u16string> ProductDataFolder();

// Full path of the running executable; empty on failure.
std::u16string ExecutablePath();

// The executable's folder with its trailing separator (the path cut after
// the last separator).
std::u16string ExecutableFolder();

// Creates a folder and any missing parents; true when it exists afterwards.
bool CreateFolderTree(std::u16string_view path);

}  // namespace platform

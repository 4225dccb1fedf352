// What a look through result folders needs of the file system: a file's
// times (UTC, milliseconds since 1970) and size, how the file system
// compares names (Windows: without regard to case), and the names it lists
// in the system's UTF-16, which not every name has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct FileTimes {
    std::optional<std::int64_t> creationUtcMs;  // none where the file system keeps none
    std::int64_t writeUtcMs = 0;
    std::uint64_t size = 0;
};

// The times of a file (never a folder); nullopt when they cannot be read.
std::optional<FileTimes> ReadFileTimes(std::u16string_view path);
// The same for a path as std::filesystem lists it, its name not converted
// again (a look through many files reads each one's times).
std::optional<FileTimes> ReadListedFileTimes(const std::filesystem::path& path);

// A name in the form two names take when the file system holds them for the
// same: upper case on Windows, the name itself elsewhere.
std::u16string FoldFileName(std::u16string_view name);

// A path as std::filesystem lists it, in UTF-16; nullopt when it has no
// faithful form there (bytes that are not UTF-8 on POSIX, a lone surrogate
// on Windows): such a file cannot be named in the register.
std::optional<std::u16string> ListedName(const std::filesystem::path& path);
// The same path for a log line, what is not text shown by its bytes (\xNN)
// or units (\uDxxx).
std::string ListedNameForLog(const std::filesystem::path& path);
// A stored path in std::filesystem's form; never throws, unlike the
// conversions of std::filesystem::path itself.
std::filesystem::path PathOfName(std::u16string_view name);

}  // namespace platform

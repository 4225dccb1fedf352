// What a look through result folders needs of the file system: a file's
// times (UTC, milliseconds since 1970) and size, and how the file system
// compares names (Windows: without regard to case).
#pragma once

#include <cstdint>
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

// A name in the form two names take when the file system holds them for the
// same: upper case on Windows, the name itself elsewhere.
std::u16string FoldFileName(std::u16string_view name);

}  // namespace platform

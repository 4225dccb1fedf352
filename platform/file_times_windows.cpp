#include "platform/file_times.h"

#include "platform/text.h"
#include "platform/windows_path.h"
#include "platform/windows_text.h"

#include <windows.h>

namespace platform {

namespace {

// FILETIME counts 100 ns since 1601; 1970 is this many of them later.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

std::int64_t Milliseconds(const FILETIME& time) {
    const std::int64_t ticks =
        static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    return (ticks - kUnixEpochTicks) / 10'000;
}

}  // namespace

std::optional<FileTimes> ReadFileTimes(std::u16string_view path) {
    const std::u16string name = WindowsFileName(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(AsWide(name.c_str()), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    FileTimes times;
    times.creationUtcMs = Milliseconds(data.ftCreationTime);
    times.writeUtcMs = Milliseconds(data.ftLastWriteTime);
    times.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return times;
}

std::optional<FileTimes> ReadListedFileTimes(const std::filesystem::path& path) {
    return ReadFileTimes(std::u16string_view(AsU16(path.c_str()), path.native().size()));
}

std::u16string FoldFileName(std::u16string_view name) {
    std::u16string folded(name);
    if (!folded.empty()) {
        CharUpperBuffW(AsWide(folded.data()), static_cast<DWORD>(folded.size()));
    }
    return folded;
}

std::optional<std::u16string> ListedName(const std::filesystem::path& path) {
    std::u16string name(AsU16(path.native().c_str()), path.native().size());
    if (!IsWellFormedUtf16(name)) {
        return std::nullopt;
    }
    return name;
}

std::string ListedNameForLog(const std::filesystem::path& path) {
    return Utf16ForLog(std::u16string_view(AsU16(path.native().c_str()), path.native().size()));
}

std::filesystem::path PathOfName(std::u16string_view name) {
    return std::filesystem::path(std::wstring(name.begin(), name.end()));
}

}  // namespace platform

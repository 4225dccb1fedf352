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

// The times of a file as the system's look-up and its listing both give them.
template <typename Data>
FileTimes TimesOf(const Data& data) {
    FileTimes times;
    times.creationUtcMs = Milliseconds(data.ftCreationTime);
    times.writeUtcMs = Milliseconds(data.ftLastWriteTime);
    times.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return times;
}

}  // namespace

std::optional<FileTimes> ReadFileTimes(std::u16string_view path) {
    const std::u16string name = WindowsFileName(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(AsWide(name.c_str()), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    return TimesOf(data);
}

struct TimedFolderListing::Reading {
    HANDLE search = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    bool read = false;  // whether `data`, the first entry, was handed out
    ~Reading() {
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
        }
    }
};

TimedFolderListing::TimedFolderListing(const std::filesystem::path& folder) {
    std::u16string pattern(AsU16(folder.c_str()), folder.native().size());
    pattern += pattern.ends_with(u'\\') || pattern.ends_with(u'/') ? u"*" : u"\\*";
    // Long or not as the pattern is, which is longer than the folder.
    pattern = WindowsFileName(pattern);
    auto reading = std::make_unique<Reading>();
    // The basic form leaves out the short names, and the large fetch asks for
    // many entries per call; each entry carries its file's times.
    reading->search = FindFirstFileExW(AsWide(pattern.c_str()), FindExInfoBasic, &reading->data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (reading->search == INVALID_HANDLE_VALUE) {
        error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        return;
    }
    reading_ = std::move(reading);
}

TimedFolderListing::~TimedFolderListing() = default;

bool TimedFolderListing::Next(TimedFolderEntry& entry) {
    while (reading_) {
        if (reading_->read && !FindNextFileW(reading_->search, &reading_->data)) {
            if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES) {
                error_ = std::error_code(static_cast<int>(error), std::system_category());
            }
            reading_.reset();
            return false;
        }
        reading_->read = true;
        const WIN32_FIND_DATAW& data = reading_->data;
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") {
            continue;
        }
        const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A folder that is a link or junction is not walked.
        if (folder && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            continue;
        }
        entry.name = name;
        entry.kind = folder ? TimedFolderEntry::Kind::Folder : TimedFolderEntry::Kind::File;
        if (!folder) {
            entry.times = TimesOf(data);
        }
        return true;
    }
    return false;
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

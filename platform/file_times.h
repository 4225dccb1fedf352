// What a look through result folders needs of the file system: a file's
// times (UTC, milliseconds since 1970) and size, how the file system
// compares names (Windows: without regard to case), and the names it lists
// in the system's UTF-16, which not every name has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

struct FileTimes {
    std::optional<std::int64_t> creationUtcMs;  // none where the file system keeps none
    std::int64_t writeUtcMs = 0;
    std::uint64_t size = 0;
};

// The times of a file (never a folder); nullopt when they cannot be read.
std::optional<FileTimes> ReadFileTimes(std::u16string_view path);

// One entry of a TimedFolderListing: a file with its times, or a subfolder.
struct TimedFolderEntry {
    enum class Kind { File, Folder };
    Kind kind = Kind::File;
    // The name as the system lists it, valid until the next entry is read.
    std::basic_string_view<std::filesystem::path::value_type> name;
    FileTimes times;  // a file's only
};

// The files and subfolders of one folder, each file with its times, read in
// one pass: on Windows the listing itself carries the times, elsewhere each
// file is looked at relative to the open folder, so no full path is built
// or walked per file. A link to a folder is not listed (a look never leaves
// the tree it was given); a link to a file is listed with its target's
// times. A file gone between the listing and the look at its times is left
// out. Nothing throws.
class TimedFolderListing {
  public:
    explicit TimedFolderListing(const std::filesystem::path& folder);
    ~TimedFolderListing();
    TimedFolderListing(const TimedFolderListing&) = delete;
    TimedFolderListing& operator=(const TimedFolderListing&) = delete;

    // The next entry; false at the end, or when the folder could not be
    // opened or read on (Error() says which).
    bool Next(TimedFolderEntry& entry);
    // Why the folder could not be opened or read whole; empty otherwise.
    std::error_code Error() const { return error_; }

  private:
    struct Reading;  // the system's handle of the open folder
    std::unique_ptr<Reading> reading_;
    std::error_code error_;
};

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

/*
 * Reads file times and sizes with statx and lists a folder through a directory stream, looking
 * each entry up relative to the stream's descriptor. Next reads entries until one qualifies; at
 * the end or on an error it drops the stream, and later calls return false.
 */
#include "platform/file_times.h"

#include "platform/text.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// tv_nsec lies in 0..999999999, so 1 s plus 500000000 ns gives 1500 ms.
std::int64_t Milliseconds(const struct statx_timestamp& time) {
    return time.tv_sec * 1000 + time.tv_nsec / 1'000'000;
}

// What a look asks of a file: its kind too, for a name the listing left unsure.
constexpr unsigned kTimesMask = STATX_TYPE | STATX_MTIME | STATX_BTIME | STATX_SIZE;

FileTimes TimesOf(const struct statx& info) {
    FileTimes times;
    times.writeUtcMs = Milliseconds(info.stx_mtime);
    // A file system that keeps no birth time leaves STATX_BTIME out of the mask, and creationUtcMs
    // stays empty.
    if ((info.stx_mask & STATX_BTIME) != 0) {
        times.creationUtcMs = Milliseconds(info.stx_btime);
    }
    times.size = info.stx_size;
    return times;
}

struct FolderCloser {
    void operator()(DIR* folder) const { closedir(folder); }
};

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

std::optional<FileTimes> ReadFileTimes(std::u16string_view path) {
    struct statx info {};
    // Flags 0 follow a link at the path; a folder, a device or any other non-regular file gives
    // nullopt.
    if (statx(AT_FDCWD, Utf16ToUtf8(path).c_str(), 0, kTimesMask, &info) != 0 ||
        !S_ISREG(info.stx_mode)) {
        return std::nullopt;
    }
    return TimesOf(info);
}

struct TimedFolderListing::Reading {
    std::unique_ptr<DIR, FolderCloser> folder;
};

TimedFolderListing::TimedFolderListing(const std::filesystem::path& folder) {
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        error_ = std::error_code(errno, std::generic_category());
        return;
    }
    // Once fdopendir succeeds the stream owns the descriptor; before that it must be closed here.
    DIR* const listing = fdopendir(descriptor);
    if (listing == nullptr) {
        error_ = std::error_code(errno, std::generic_category());
        close(descriptor);
        return;
    }
    reading_ = std::make_unique<Reading>();
    reading_->folder.reset(listing);
}

TimedFolderListing::~TimedFolderListing() = default;

bool TimedFolderListing::Next(TimedFolderEntry& entry) {
    if (!reading_) {
        return false;
    }
    DIR* const folder = reading_->folder.get();
    for (;;) {
        // readdir returns null both at the end and on an error; only a set errno tells them apart.
        errno = 0;
        const dirent* const listed = readdir(folder);
        if (listed == nullptr) {
            if (errno != 0) {
                error_ = std::error_code(errno, std::generic_category());
            }
            reading_.reset();
            return false;
        }
        const unsigned char type = listed->d_type;
        if (IsDotOrDotDot(listed->d_name) ||
            (type != DT_DIR && type != DT_REG && type != DT_LNK && type != DT_UNKNOWN)) {
            continue;
        }
        // d_name may be overwritten by the next readdir, hence the header's limit on how long the
        // name stays valid.
        entry.name = listed->d_name;
        if (type == DT_DIR) {
            entry.kind = TimedFolderEntry::Kind::Folder;
            return true;
        }
        // A link is looked through to its target; a name of unknown kind is
        // looked at as it is first, so that a link to a folder stays unwalked.
        struct statx info {};
        if (statx(dirfd(folder), listed->d_name, type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW,
                  kTimesMask, &info) != 0) {
            continue;  // gone since it was listed
        }
        if (type == DT_UNKNOWN && S_ISDIR(info.stx_mode)) {
            entry.kind = TimedFolderEntry::Kind::Folder;
            return true;
        }
        // An unknown name found to be a link is looked at again through it; a link to a folder
        // then fails S_ISREG and is skipped.
        if (type == DT_UNKNOWN && S_ISLNK(info.stx_mode) &&
            statx(dirfd(folder), listed->d_name, 0, kTimesMask, &info) != 0) {
            continue;
        }
        if (!S_ISREG(info.stx_mode)) {
            continue;
        }
        entry.kind = TimedFolderEntry::Kind::File;
        entry.times = TimesOf(info);
        return true;
    }
}

// POSIX names compare byte for byte, so no folding is done.
std::u16string FoldFileName(std::u16string_view name) {
    return std::u16string(name);
}

std::optional<std::u16string> ListedName(const std::filesystem::path& path) {
    return Utf8ToUtf16Exact(path.native());
}

std::string ListedNameForLog(const std::filesystem::path& path) {
    return Utf8ForLog(path.native());
}

std::filesystem::path PathOfName(std::u16string_view name) {
    return std::filesystem::path(Utf16ToUtf8(name));
}

}  // namespace platform

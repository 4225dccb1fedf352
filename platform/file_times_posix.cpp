#include "platform/file_times.h"

#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace {

std::int64_t Milliseconds(const struct statx_timestamp& time) {
    return time.tv_sec * 1000 + time.tv_nsec / 1'000'000;
}

}  // namespace

std::optional<FileTimes> ReadFileTimes(std::u16string_view path) {
    return ReadListedFileTimes(std::filesystem::path(Utf16ToUtf8(path)));
}

std::optional<FileTimes> ReadListedFileTimes(const std::filesystem::path& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0 ||
        !S_ISREG(info.stx_mode)) {
        return std::nullopt;
    }
    FileTimes times;
    times.writeUtcMs = Milliseconds(info.stx_mtime);
    if ((info.stx_mask & STATX_BTIME) != 0) {
        times.creationUtcMs = Milliseconds(info.stx_btime);
    }
    times.size = info.stx_size;
    return times;
}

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

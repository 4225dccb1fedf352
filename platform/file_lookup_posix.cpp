#include "platform/file_lookup.h"

#include "platform/text.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace platform {

FileLookup LookUpFile(std::u16string_view path) {
    const std::string name = Utf16ToUtf8(path);
    struct stat info {};
    if (stat(name.c_str(), &info) == 0) {
        return {FileLookupResult::Found, 0};
    }
    const int error = errno;
    // Only ENOENT says the name, or a folder on its path, is gone. Anything
    // else (a path that cannot be walked: a file where a folder should be, a
    // link loop, a name too long, access refused, an I/O or network error)
    // says nothing about the file.
    if (error == ENOENT) {
        return {FileLookupResult::NotFound, static_cast<std::uint32_t>(error)};
    }
    return {FileLookupResult::Failed, static_cast<std::uint32_t>(error)};
}

}  // namespace platform

/*
 * Takes a path's identity from stat: device and inode, widened to 64 bits; stat follows links, so
 * a link gives its target's identity.
 */
#include "platform/file_identity.h"

#include "platform/text.h"

#include <string>
#include <sys/stat.h>

namespace platform {

std::optional<FileIdentity> IdentifyFile(std::u16string_view path) {
    const std::string name = Utf16ToUtf8(path);
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace platform

// Which file a path names: the identity the system gives a file (device and
// inode on POSIX; volume serial and file index on Windows), so that a holder
// of an open file can tell whether the path still leads to it or to another
// file put in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at the path; nullopt when there is none (or it
// cannot be read).
std::optional<FileIdentity> IdentifyFile(std::u16string_view path);

}  // namespace platform

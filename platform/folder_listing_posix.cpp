#include "platform/folder_listing.h"

#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <memory>
#include <unistd.h>

namespace platform {
namespace {

struct FolderCloser {
    void operator()(DIR* folder) const { closedir(folder); }
};
using FolderHandle = std::unique_ptr<DIR, FolderCloser>;

// A name is kept as its UTF-8 bytes, one unit each: the bytes the system
// compares, whatever the text's encoding.
void Widen(std::string_view bytes, std::u16string& key) {
    key.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        key[i] = static_cast<unsigned char>(bytes[i]);
    }
}

}  // namespace

std::u16string_view ListedFolderOf(std::u16string_view path, std::u16string& /*made*/) {
    // The last separator and any NUL in one pass: this runs for every result.
    std::size_t cut = std::u16string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == u'/') {
            cut = i;
        } else if (path[i] == u'\0') {
            return {};
        }
    }
    // "/name" hangs from the root, which is not worth a listing.
    if (cut == std::u16string_view::npos || cut == 0 || cut + 1 == path.size()) {
        return {};
    }
    // Past PATH_MAX the look-up fails with ENAMETOOLONG, which no listing says.
    if (path.size() * 3 >= PATH_MAX && Utf16ToUtf8(path).size() >= PATH_MAX) {
        return {};
    }
    return path.substr(0, cut);
}

FolderListing::FolderListing(std::u16string_view folder, std::size_t maxNames)
    : maxNames_(maxNames) {
    const std::string name = Utf16ToUtf8(folder);
    const FolderHandle listing(opendir(name.c_str()));
    if (!listing) {
        error_ = static_cast<std::uint32_t>(errno);
        return;
    }
    // Listing needs the right to read the folder, a look-up the right to
    // search it: without that, every file of it fails to be looked up.
    if (faccessat(AT_FDCWD, name.c_str(), X_OK, AT_EACCESS) != 0) {
        error_ = static_cast<std::uint32_t>(errno);
        return;
    }
    std::u16string key;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                error_ = static_cast<std::uint32_t>(errno);
                Drop();
                return;
            }
            break;
        }
        const std::string_view entryName(entry->d_name);
        // A link is followed by the look-up, and a name of unknown kind may
        // be one: those go to LookUpFile. "." and ".." name no result.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN || entryName == "." ||
            entryName == "..") {
            continue;
        }
        Widen(entryName, key);
        if (!Keep(key)) {
            Drop();
            return;
        }
    }
    Seal();
}

void FolderListing::KeyOf(std::u16string_view name, std::u16string& key) {
    // Plain ASCII, the usual name, is its own UTF-8.
    if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; })) {
        key.assign(name);
        return;
    }
    Widen(Utf16ToUtf8(name), key);
}

// Any order that holds equal names alone equal will do for the sorting and
// the search: by length, then by the bytes, which is quicker than by the text.
bool FolderListing::KeyLess(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) < 0;
}

std::u16string_view FolderListing::NameOf(std::u16string_view path) {
    return path.substr(path.rfind(u'/') + 1);
}

}  // namespace platform

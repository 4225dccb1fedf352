/*
 * Keeps one folder's names packed into one string with an index of (start, length) pairs: Keep
 * adds a name, Seal sorts the index, and Holds binary searches it.
 */
#include "platform/folder_listing.h"

#include <algorithm>

namespace platform {

bool FolderListing::Keep(std::u16string_view key) {
    // The (maxNames+1)th name is refused; with maxNames 0, the first one is.
    if (index_.size() >= maxNames_) {
        return false;
    }
    index_.emplace_back(static_cast<std::uint32_t>(keys_.size()),
                        static_cast<std::uint32_t>(key.size()));
    keys_.append(key);
    return true;
}

void FolderListing::Drop() {
    // Fresh objects give the memory back, which clear() would keep.
    keys_ = std::u16string();
    index_ = {};
}

void FolderListing::Seal() {
    const std::u16string_view keys(keys_);
    std::sort(index_.begin(), index_.end(), [keys](const auto& a, const auto& b) {
        return KeyLess(keys.substr(a.first, a.second), keys.substr(b.first, b.second));
    });
    listed_ = true;
}

bool FolderListing::Holds(std::u16string_view key) const {
    const std::u16string_view keys(keys_);
    const auto at = std::lower_bound(
        index_.begin(), index_.end(), key, [keys](const auto& entry, std::u16string_view wanted) {
            return KeyLess(keys.substr(entry.first, entry.second), wanted);
        });
    return at != index_.end() && !KeyLess(key, keys.substr(at->first, at->second));
}

FileLookup FolderListing::LookUp(std::u16string_view path) const {
    if (listed_) {
        KeyOf(NameOf(path), wanted_);
        if (Holds(wanted_)) {
            return {FileLookupResult::Found, 0};
        }
    }
    // A name missing from the listing may still exist, as links and names of unknown kind are left
    // out of it.
    return LookUpFile(path);
}

}  // namespace platform

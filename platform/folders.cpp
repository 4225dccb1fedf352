/*
 * Builds paths on the well-known folders that the platform files look up: joining a folder and a
 * name, finding and creating the product's data folder, and cutting the executable's path down to
 * its folder.
 */
#include "platform/folders.h"

#include "platform/product_identity.h"

namespace platform {

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
    std::u16string path(folder);
    if (path.empty() || path.back() != kPathSeparator) {
        path += kPathSeparator;
    }
    path += name;
    return path;
}

std::optional<std::u16string> ProductDataFolder() {
    const std::u16string& name = Product().dataFolder;
    if (name.empty()) {
        return std::nullopt;
    }
    auto appData = CommonAppDataFolder();
    if (!appData) {
        return std::nullopt;
    }
    std::u16string folder = JoinPath(*appData, name);
    CreateFolderTree(folder);
    return folder;
}

std::u16string ExecutableFolder() {
    std::u16string path = ExecutablePath();
    const auto cut = path.find_last_of(kPathSeparator);
    // The cut keeps the separator, so "/usr/bin/app" gives "/usr/bin/"; a path with no separator,
    // or the empty path a failed look-up gives, yields an empty string.
    path.resize(cut == std::u16string::npos ? 0 : cut + 1);
    return path;
}

}  // namespace platform

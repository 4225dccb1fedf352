#include "platform/file_lookup.h"

#include "platform/windows_path.h"
#include "platform/windows_text.h"

#include <string>
#include <windows.h>

namespace platform {
namespace {

// The root a path hangs from: "X:\" for a drive path, "\\server\share\" for
// a share; empty when the path has neither form.
std::u16string PathRoot(std::u16string_view path) {
    if (path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) {
        return std::u16string(path.substr(0, 3));
    }
    if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\' && path[2] != u'?' &&
        path[2] != u'.') {
        const auto server = path.find(u'\\', 2);
        if (server == std::u16string_view::npos) {
            return {};
        }
        const auto share = path.find(u'\\', server + 1);
        if (share == std::u16string_view::npos) {
            return std::u16string(path) + u'\\';
        }
        return std::u16string(path.substr(0, share + 1));
    }
    return {};
}

}  // namespace

FileLookup LookUpFile(std::u16string_view path) {
    const std::u16string name = WindowsFileName(path);
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW(AsWide(name.c_str()), &data);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return {FileLookupResult::Found, 0};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
        return {FileLookupResult::NotFound, error};
    }
    if (error == ERROR_PATH_NOT_FOUND) {
        // A missing folder means the file is gone, unless the whole drive or
        // share is missing: an unmounted volume says nothing about the file.
        const std::u16string root = PathRoot(path);
        if (!root.empty() && GetFileAttributesW(AsWide(root.c_str())) == INVALID_FILE_ATTRIBUTES) {
            const DWORD rootError = GetLastError();
            return {FileLookupResult::Failed, rootError != 0 ? rootError : error};
        }
        return {FileLookupResult::NotFound, error};
    }
    return {FileLookupResult::Failed, error};
}

}  // namespace platform

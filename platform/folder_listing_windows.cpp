#include "platform/folder_listing.h"

#include "platform/windows_path.h"
#include "platform/windows_text.h"

#include <windows.h>

namespace platform {
namespace {

// A search handle; INVALID_HANDLE_VALUE, not null, is its empty value.
class SearchHandle {
  public:
    explicit SearchHandle(HANDLE handle) : handle_(handle) {}
    ~SearchHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            FindClose(handle_);
        }
    }
    SearchHandle(const SearchHandle&) = delete;
    SearchHandle& operator=(const SearchHandle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// With the extended-length prefix the system takes a name as it is written:
// only '\' separates, and no trailing dot or space is dropped.
bool Prefixed(std::u16string_view name) {
    return name.starts_with(u"\\\\?\\");
}

std::u16string_view Separators(std::u16string_view name) {
    return Prefixed(name) ? u"\\" : u"\\/";
}

}  // namespace

std::u16string_view ListedFolderOf(std::u16string_view path, std::u16string& made) {
    if (path.find(u'\0') != std::u16string_view::npos || path.starts_with(u"\\\\.\\")) {
        return {};
    }
    const std::u16string_view name =
        path.size() < kWindowsMaxPath ? path : std::u16string_view(made = WindowsFileName(path));
    const auto cut = name.find_last_of(Separators(name));
    if (cut == std::u16string::npos || cut == 0 || cut + 1 == name.size()) {
        return {};
    }
    // A plain path loses a trailing dot or space before the look-up, so its
    // name is not the one the listing would compare.
    if (!Prefixed(name) && (name.back() == u'.' || name.back() == u' ')) {
        return {};
    }
    return name.substr(0, cut);
}

FolderListing::FolderListing(std::u16string_view folder, std::size_t maxNames)
    : maxNames_(maxNames) {
    const std::u16string pattern = std::u16string(folder) + u"\\*";
    WIN32_FIND_DATAW data;
    // The basic form leaves out the short names, and the large fetch asks for
    // many entries per call: a folder of many files is read in few calls.
    const SearchHandle search(FindFirstFileExW(AsWide(pattern.c_str()), FindExInfoBasic, &data,
                                               FindExSearchNameMatch, nullptr,
                                               FIND_FIRST_EX_LARGE_FETCH));
    if (search.get() == INVALID_HANDLE_VALUE) {
        error_ = GetLastError();
        return;
    }
    do {
        const std::u16string_view name(AsU16(data.cFileName));
        if (name == u"." || name == u"..") {
            continue;
        }
        if (!Keep(name)) {
            Drop();
            return;
        }
    } while (FindNextFileW(search.get(), &data));
    if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES) {
        error_ = error;
        Drop();
        return;
    }
    Seal();
}

void FolderListing::KeyOf(std::u16string_view name, std::u16string& key) {
    key.assign(name);
}

// The system's own comparison of file names: each unit in upper case, by
// the operating system's table, then ordinal.
bool FolderListing::KeyLess(std::u16string_view a, std::u16string_view b) {
    return CompareStringOrdinal(AsWide(a.data()), static_cast<int>(a.size()), AsWide(b.data()),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

std::u16string_view FolderListing::NameOf(std::u16string_view path) {
    return path.substr(path.find_last_of(Separators(path)) + 1);
}

}  // namespace platform

// Windows only: a stored path in the form the Win32 file calls take. Register
// paths run to 2,047 characters, and from MAX_PATH (260) on the plain form
// fails: a drive path then takes the extended-length prefix "\\?\", a share
// path "\\?\UNC\". Every file call on a stored path goes through here, so the
// register check and the file transfer always agree on what exists.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

// MAX_PATH, terminator included: a shorter path is its own system form.
inline constexpr std::size_t kWindowsMaxPath = 260;

inline std::u16string WindowsFileName(std::u16string_view path) {
    const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    std::u16string name;
    if (path.size() < kWindowsMaxPath) {
        return std::u16string(path);
    }
    if (path[1] == u':' && separator(path[2])) {
        name = u"\\\\?\\" + std::u16string(path);
    } else if (separator(path[0]) && separator(path[1]) && path[2] != u'?' && path[2] != u'.') {
        name = u"\\\\?\\UNC\\" + std::u16string(path.substr(2));
    } else {
        return std::u16string(path);  // relative, or already prefixed or a device
    }
    // The prefix turns the system's own normalisation off: it no longer
    // takes '/' for a separator.
    std::replace(name.begin(), name.end(), u'/', u'\\');
    return name;
}

}  // namespace platform

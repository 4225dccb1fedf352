// Windows only: UTF-16 text in the form the Win32 API takes. wchar_t is
// 16 bits there, so char16_t text passes through unchanged.
#pragma once

#include <string>
#include <string_view>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wchar_t is UTF-16");

namespace platform {

inline const wchar_t* AsWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* AsWide(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}
inline const char16_t* AsU16(const wchar_t* text) {
    return reinterpret_cast<const char16_t*>(text);
}
inline char16_t* AsU16(wchar_t* text) {
    return reinterpret_cast<char16_t*>(text);
}

}  // namespace platform

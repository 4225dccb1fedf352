// Windows: the real COM run time and its declarations.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <comdef.h>

#include "platform/windows_text.h"

namespace platform {

inline const char16_t* OleToU16(const OLECHAR* text) {
    return AsU16(text);
}
inline const OLECHAR* U16ToOle(const char16_t* text) {
    return AsWide(text);
}

}  // namespace platform

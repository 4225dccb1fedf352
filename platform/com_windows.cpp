/*
 * Asks the system for an HRESULT's message text in a buffer it allocates, copies the text into a
 * u16string, frees the buffer and trims one trailing line break.
 */
#include "platform/com.h"

namespace platform {

std::optional<std::u16string> ComSystemMessage(HRESULT hr) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return std::nullopt;
    }
    std::u16string text(AsU16(buffer), length);
    LocalFree(buffer);
    // Removes a trailing "\r\n" or a lone "\n" once; a "\r" with no "\n" after it stays.
    if (!text.empty() && text.back() == u'\n') {
        text.pop_back();
        if (!text.empty() && text.back() == u'\r') {
            text.pop_back();
        }
    }
    return text;
}

}  // namespace platform

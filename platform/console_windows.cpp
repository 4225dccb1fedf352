#include "platform/console.h"

#include "platform/text.h"
#include "platform/windows_text.h"

#include <string>
#include <windows.h>

namespace platform {

namespace {

void WriteTo(DWORD stream, std::u16string_view text) {
    HANDLE out = GetStdHandle(stream);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const std::string bytes = Utf16ToUtf8(text);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

void WriteStandardOutput(std::u16string_view text) {
    WriteTo(STD_OUTPUT_HANDLE, text);
}

void WriteStandardError(std::u16string_view text) {
    WriteTo(STD_ERROR_HANDLE, text);
}

bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace platform

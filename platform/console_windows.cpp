/*
 * Writes to the Windows standard handles. A console handle takes UTF-16 directly through
 * WriteConsoleW; any other handle gets UTF-8 bytes through WriteFile, called in a loop until
 * everything is written.
 */
#include "platform/console.h"

#include "platform/text.h"
#include "platform/windows_text.h"

#include <string>
#include <windows.h>

namespace platform {

namespace {

HANDLE StandardHandle(DWORD stream) {
    HANDLE handle = GetStdHandle(stream);
    // An invalid handle becomes null, so callers report a failed write instead of calling the
    // system with it.
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// WriteFile may take part of a large buffer: the rest follows until all is
// written or the system refuses.
bool WriteAll(HANDLE out, const char* data, std::size_t size) {
    while (size > 0) {
        // Each call takes at most 1 GiB so the count fits a DWORD; a 3 GiB buffer takes at least
        // three calls.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        // Zero bytes written counts as a refusal, so the loop cannot spin forever.
        if (!WriteFile(out, data, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool WriteTo(DWORD stream, std::u16string_view text) {
    HANDLE out = StandardHandle(stream);
    if (out == nullptr) {
        return false;
    }
    DWORD mode = 0;
    // GetConsoleMode succeeds only for a console handle, which is how a console is told apart from
    // a file or a pipe.
    if (GetConsoleMode(out, &mode)) {
        DWORD written = 0;
        // A partial console write counts as a failure and is not retried.
        return WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written,
                             nullptr) &&
               written == text.size();
    }
    const std::string bytes = Utf16ToUtf8(text);
    return WriteAll(out, bytes.data(), bytes.size());
}

}  // namespace

bool WriteStandardOutput(std::u16string_view text) {
    return WriteTo(STD_OUTPUT_HANDLE, text);
}

bool WriteStandardError(std::u16string_view text) {
    return WriteTo(STD_ERROR_HANDLE, text);
}

bool WriteStandardOutputBytes(std::span<const std::byte> bytes) {
    HANDLE out = StandardHandle(STD_OUTPUT_HANDLE);
    return out != nullptr &&
           WriteAll(out, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool StandardErrorIsTerminal() {
    // Fails for files, pipes and a missing handle, so all of these give false.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace platform

/*
 * Writes through the C standard streams: text becomes UTF-8 bytes, and every write is followed by
 * a flush so that a failure shows in the result.
 */
#include "platform/console.h"

#include "platform/text.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

bool WriteTo(std::FILE* stream, const void* data, std::size_t size) {
    const bool written = std::fwrite(data, 1, size, stream) == size;
    // Flushes even after a short write; the result is true only when both the write and the flush
    // succeeded.
    return std::fflush(stream) == 0 && written;
}

bool WriteTo(std::FILE* stream, std::u16string_view text) {
    const std::string bytes = Utf16ToUtf8(text);
    return WriteTo(stream, bytes.data(), bytes.size());
}

}  // namespace

bool WriteStandardOutput(std::u16string_view text) {
    return WriteTo(stdout, text);
}

bool WriteStandardError(std::u16string_view text) {
    return WriteTo(stderr, text);
}

bool WriteStandardOutputBytes(std::span<const std::byte> bytes) {
    return WriteTo(stdout, bytes.data(), bytes.size());
}

bool StandardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace platform

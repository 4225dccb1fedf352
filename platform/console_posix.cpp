#include "platform/console.h"

#include "platform/text.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

void WriteTo(std::FILE* stream, std::u16string_view text) {
    const std::string bytes = Utf16ToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

}  // namespace

void WriteStandardOutput(std::u16string_view text) {
    WriteTo(stdout, text);
}

void WriteStandardError(std::u16string_view text) {
    WriteTo(stderr, text);
}

bool StandardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace platform

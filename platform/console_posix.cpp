#include "platform/console.h"

#include "platform/text.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace platform {

void WriteStandardOutput(std::u16string_view text) {
    const std::string bytes = Utf16ToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

bool StandardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace platform

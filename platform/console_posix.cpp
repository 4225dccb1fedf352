#include "platform/console.h"

#include "platform/text.h"

#include <cstdio>
#include <string>

namespace platform {

void WriteStandardOutput(std::u16string_view text) {
    const std::string bytes = Utf16ToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace platform

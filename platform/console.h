// Text to the process's standard output.
#pragma once

#include <string_view>

namespace platform {

// Writes the text exactly: UTF-8 bytes to a pipe or file (no newline
// translation), wide characters to a Windows console.
void WriteStandardOutput(std::u16string_view text);

}  // namespace platform

// Text to the process's standard output, and what standard error leads to.
#pragma once

#include <string_view>

namespace platform {

// Writes the text exactly: UTF-8 bytes to a pipe or file (no newline
// translation), wide characters to a Windows console.
void WriteStandardOutput(std::u16string_view text);
// The same for standard error.
void WriteStandardError(std::u16string_view text);

// Whether standard error is a terminal (a console window on Windows), where
// text redrawn in place makes sense; false for files and pipes.
bool StandardErrorIsTerminal();

}  // namespace platform

// Text to the process's standard output, and what standard error leads to.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform {

// Writes the text exactly: UTF-8 bytes to a pipe or file (no newline
// translation), wide characters to a Windows console. False when the system
// did not take all of it (a full disk, a closed pipe).
bool WriteStandardOutput(std::u16string_view text);
// The same for standard error.
bool WriteStandardError(std::u16string_view text);
// Writes bytes as they are to standard output, whatever it is; false when
// the system did not take all of them.
bool WriteStandardOutputBytes(std::span<const std::byte> bytes);

// Whether standard error is a terminal (a console window on Windows), where
// text redrawn in place makes sense; false for files and pipes.
bool StandardErrorIsTerminal();

}  // namespace platform

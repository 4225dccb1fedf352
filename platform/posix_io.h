// Linux only: whole writes to a file descriptor.
#pragma once

#include <string_view>

namespace platform {

// Writes every byte, going on after interruptions and short writes; false
// when the descriptor refuses.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace platform

// The calling thread's system identifier, as the log prints it.
#pragma once

#include <cstdint>

namespace platform {

std::uint32_t CurrentThreadId();

}  // namespace platform

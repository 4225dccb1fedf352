// The calling thread's last sockets error (WSAGetLastError on Windows, errno
// elsewhere), for log lines.
#pragma once

#include <cstdint>

namespace platform {

std::uint32_t LastSocketError();

}  // namespace platform

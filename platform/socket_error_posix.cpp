/*
 * Reads the sockets error from errno, which POSIX socket calls set when they fail.
 */
#include "platform/socket_error.h"

#include <cerrno>

namespace platform {

std::uint32_t LastSocketError() {
    return static_cast<std::uint32_t>(errno);
}

}  // namespace platform

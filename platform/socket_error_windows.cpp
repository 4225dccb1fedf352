/*
 * Reads the sockets error from WSAGetLastError, where Winsock keeps it for each thread.
 */
#include "platform/socket_error.h"

#include <winsock2.h>

namespace platform {

std::uint32_t LastSocketError() {
    return static_cast<std::uint32_t>(WSAGetLastError());
}

}  // namespace platform

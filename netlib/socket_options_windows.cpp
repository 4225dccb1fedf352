// Windows: keep-alive times go through SIO_KEEPALIVE_VALS, which sets both at
// once, so a value left at 0 takes the system's default. A listener binds over
// TIME_WAIT without help, and SO_REUSEADDR would let another process take over
// the port, so rebinding needs nothing.
#include "netlib/socket_options.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace nimbrel {
namespace {

// The system's defaults: two hours of idle time, one second between probes.
constexpr ULONG kDefaultTimeMs = 2 * 60 * 60 * 1000;
constexpr ULONG kDefaultIntervalMs = 1000;

}  // namespace

void SetKeepAliveTimes(asio::ip::tcp::socket::native_handle_type socket, int timeMs, int intervalMs,
                       asio::error_code& ec) {
    ec.clear();
    if (timeMs <= 0 && intervalMs <= 0) {
        return;
    }
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = timeMs > 0 ? static_cast<ULONG>(timeMs) : kDefaultTimeMs;
    values.keepaliveinterval = intervalMs > 0 ? static_cast<ULONG>(intervalMs) : kDefaultIntervalMs;
    DWORD returned = 0;
    if (WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
        ec.assign(WSAGetLastError(), asio::error::get_system_category());
    }
}

bool RebindNeedsReuseAddress() {
    return false;
}

}  // namespace nimbrel

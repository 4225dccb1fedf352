// POSIX: keep-alive times are per-socket options in whole seconds, and a
// listener needs SO_REUSEADDR to bind over TIME_WAIT.
#include "netlib/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace nimbrel {
namespace {

int WholeSeconds(int ms) {
    return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
}

void SetSeconds(int socket, int option, int ms, asio::error_code& ec) {
    if (ms <= 0 || ec) {
        return;
    }
    const int seconds = WholeSeconds(ms);
    if (setsockopt(socket, IPPROTO_TCP, option, &seconds, sizeof seconds) != 0) {
        ec.assign(errno, asio::error::get_system_category());
    }
}

}  // namespace

void SetKeepAliveTimes(asio::ip::tcp::socket::native_handle_type socket, int timeMs, int intervalMs,
                       asio::error_code& ec) {
    ec.clear();
    SetSeconds(socket, TCP_KEEPIDLE, timeMs, ec);
    SetSeconds(socket, TCP_KEEPINTVL, intervalMs, ec);
}

bool RebindNeedsReuseAddress() {
    return true;
}

}  // namespace nimbrel

// Socket settings that differ between the systems: one declaration here, one
// file per system behind it.
#pragma once

#include <asio.hpp>

namespace nimbrel {

// Idle time before the first keep-alive probe and time between probes, in
// milliseconds; 0 or below keeps the system's default for that value.
// Keep-alive itself is turned on by the caller.
void SetKeepAliveTimes(asio::ip::tcp::socket::native_handle_type socket, int timeMs, int intervalMs,
                       asio::error_code& ec);

// Whether a listener needs SO_REUSEADDR to bind its port while connections of
// an earlier listener on it wait out TIME_WAIT.
bool RebindNeedsReuseAddress();

}  // namespace nimbrel

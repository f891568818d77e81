/*
 * Shuts a socket down, and records the reason, once a time limit passes.
 */
#include "yol/noise/timeout.hpp"

namespace yol::noise {

void SocketWatchdog::arm(std::chrono::milliseconds limit, const char* reason) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), reason](std::error_code ec) {
        if (!ec) self->fire(reason);
    });
}

void SocketWatchdog::fire(const char* reason) {
    // An expired handler may already be queued when disarm cancels the timer, so the flag is
    // checked here.
    if (!alive_) return;
    fired_ = reason;
    shutdown_socket(socket_);
}

void SocketWatchdog::disarm() {
    alive_ = false;
    timer_.cancel();
}

}  // namespace yol::noise

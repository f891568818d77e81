#include "yol/base/socket_handle.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace yol {

void shutdown_socket(SocketHandle socket) { ::shutdown(socket, SD_BOTH); }

void limit_unacknowledged_time(SocketHandle socket, std::chrono::milliseconds limit) {
    // TCP_MAXRT (ws2ipdef.h, missing from MinGW's headers): the longest time a segment is
    // retransmitted, in whole seconds.
    constexpr int kTcpMaxRt = 5;
    const DWORD seconds = static_cast<DWORD>((limit.count() + 999) / 1000);
    ::setsockopt(socket, IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&seconds), sizeof seconds);
}

}  // namespace yol

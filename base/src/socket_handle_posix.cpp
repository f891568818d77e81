/*
 * Shuts a socket down in both directions and, where TCP_USER_TIMEOUT exists, limits how long sent
 * data may stay unacknowledged; elsewhere the limit is ignored.
 */
#include "yol/base/socket_handle.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace yol {

void shutdown_socket(SocketHandle socket) { ::shutdown(socket, SHUT_RDWR); }

void limit_unacknowledged_time(SocketHandle socket, std::chrono::milliseconds limit) {
#ifdef TCP_USER_TIMEOUT  // Linux
    const auto ms = static_cast<unsigned>(limit.count());
    ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
#else
    (void)socket;
    (void)limit;
#endif
}

}  // namespace yol

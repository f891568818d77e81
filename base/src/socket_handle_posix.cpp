#include "yol/base/socket_handle.hpp"

#include <sys/socket.h>

namespace yol {

void shutdown_socket(SocketHandle socket) { ::shutdown(socket, SHUT_RDWR); }

}  // namespace yol

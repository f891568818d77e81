#include "yol/base/socket_handle.hpp"

#include <winsock2.h>

namespace yol {

void shutdown_socket(SocketHandle socket) { ::shutdown(socket, SD_BOTH); }

}  // namespace yol

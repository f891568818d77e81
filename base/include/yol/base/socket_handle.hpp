// A socket as the operating system names it (a descriptor on POSIX, a 64-bit SOCKET on Windows),
// and what code outside the socket's owner may do to it. socket_handle_posix.cpp and
// socket_handle_windows.cpp are its two forms.
#pragma once

#include <asio/ip/tcp.hpp>

namespace yol {

using SocketHandle = asio::ip::tcp::socket::native_handle_type;

// Shuts both directions down without closing: a pending read or write wakes with an error and
// the handle stays owned by the socket that holds it.
void shutdown_socket(SocketHandle socket);

}  // namespace yol

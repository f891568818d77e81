// A socket as the operating system names it (a descriptor on POSIX, a 64-bit SOCKET on Windows),
// and what code outside the socket's owner may do to it. socket_handle_posix.cpp and
// socket_handle_windows.cpp are its two forms.
#pragma once

#include <chrono>

#include <asio/ip/tcp.hpp>

namespace yol {

using SocketHandle = asio::ip::tcp::socket::native_handle_type;

// Shuts both directions down without closing: a pending read or write wakes with an error and
// the handle stays owned by the socket that holds it.
void shutdown_socket(SocketHandle socket);

// A connection whose sent data stays unacknowledged this long is ended by the system, so a
// write to a peer that vanished fails instead of waiting for minutes. Best effort: where the
// system has no such option, its own retransmission limit applies.
void limit_unacknowledged_time(SocketHandle socket, std::chrono::milliseconds limit);

}  // namespace yol

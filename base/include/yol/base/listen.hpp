// Opening a listening TCP socket, the same way for every listener of the system.
#pragma once

#include <string>

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include "yol/base/error_code.hpp"

namespace yol {

enum class ReuseAddress { No, Yes };

// Opens `acceptor` (closing it first when open), binds it to `at` and listens with the
// system's largest backlog. The first step's error; the acceptor is then left closed.
asio::error_code listen_on(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at, ReuseAddress reuse);

// The operating system's text for a socket error, else the library's message.
std::string socket_error_text(const asio::error_code& ec);

// What a socket error means to a caller: Refused, Timeout, else Io (the same on every system,
// whose numbers differ).
ErrorCode socket_error_code(const asio::error_code& ec);

}  // namespace yol

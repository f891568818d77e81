// Socket address texts: "1.2.3.4:5" or "[::1]:5"; never host names.
#pragma once

#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "yol/base/result.hpp"

namespace yol {

// The error is the parser's reason.
Result<asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text);
std::string format_socket_addr(const asio::ip::tcp::endpoint& endpoint);

}  // namespace yol

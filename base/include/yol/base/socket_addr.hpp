// Socket address texts: "1.2.3.4:5" or "[::1]:5"; never host names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "yol/base/result.hpp"

namespace yol {

// Decimal digits only, 0 to 65535; a sign, a space or a 6th digit that overflows is refused.
std::optional<std::uint16_t> parse_port(std::string_view digits);

// The error is the parser's reason.
Result<asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text);
std::string format_socket_addr(const asio::ip::tcp::endpoint& endpoint);

}  // namespace yol

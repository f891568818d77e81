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

// An address alone, never a name: a dotted quad of four decimal parts of 0 to 255 (no leading
// zero, no short forms, whatever the system's own parser takes) or an IPv6 address without a
// zone id. For every address text that comes from outside.
std::optional<asio::ip::address> parse_ip_address(std::string_view text);

// The error is the parser's reason.
Result<asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text);
std::string format_socket_addr(const asio::ip::tcp::endpoint& endpoint);

}  // namespace yol

#include "yol/base/socket_addr.hpp"

#include <cstdint>
#include <optional>

#include <asio/ip/address.hpp>

namespace yol {

std::optional<std::uint16_t> parse_port(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

Result<asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return unexpected(std::string("invalid socket address syntax"));
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return unexpected(std::string("invalid port"));

    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    // inet_pton underneath: dotted quads only (no octal, no short forms), no zone ids, no names.
    if (host.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos)
        return unexpected(std::string("invalid socket address syntax"));
    asio::error_code ec;
    if (bracketed) {
        auto v6 = asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return unexpected(std::string("invalid IPv6 address"));
        return asio::ip::tcp::endpoint(v6, *port);
    }
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return unexpected(std::string("invalid IPv4 address"));
    return asio::ip::tcp::endpoint(v4, *port);
}

std::string format_socket_addr(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

}  // namespace yol

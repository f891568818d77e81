/*
 * Parses and prints IP addresses, ports and address:port pairs under one strict grammar. A socket
 * address is split at its last colon; the port is checked first, then the host goes to the IPv6
 * parser if bracketed and to the IPv4 parser if not. A bare address is sorted by whether it
 * contains a colon. IPv6 text reaches asio only after its characters and any dotted tail have been
 * checked here.
 */
#include "yol/base/socket_addr.hpp"

#include <cstdint>
#include <optional>

#include <asio/ip/address.hpp>

namespace yol {

// Takes digits alone, without sign or space. Leading zeros are accepted, so "0080" gives 80, and 0
// is a valid result.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value peaks at 655359 and cannot overflow, however long the
        // input is.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

namespace {

// A dotted quad and nothing else: four decimal parts of 0 to 255, no leading zero, no short
// forms. Ours, because the systems' parsers differ (Winsock takes "1.2.3" and "01.2.3.4").
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
    asio::ip::address_v4::bytes_type bytes{};
    std::size_t part = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = text.find('.', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view digits = text.substr(at, end - at);
        // The cap of three digits also keeps value below 1000, so the sum cannot overflow.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // bytes has four slots, so a fifth part must be refused before the write below.
        if (value > 255 || part == 4) return std::nullopt;
        bytes[part++] = static_cast<unsigned char>(value);
        // A trailing dot does not stop here: "1.2.3.4." goes round once more, finds an empty part
        // and is refused.
        if (end == text.size()) break;
        at = end + 1;
    }
    if (part != 4) return std::nullopt;
    return asio::ip::address_v4(bytes);
}

// The length is spelled out because the view would otherwise end at the NUL and search for "%"
// alone.
bool has_zone_or_nul(std::string_view host) { return host.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos; }

// Hex groups and colons, perhaps ending in a dotted quad, and nothing else: Winsock would
// also take brackets ("[::1]") and leading zeros in the quad.
std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
    if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
    if (text.find('.') != std::string_view::npos && !parse_ipv4(text.substr(text.rfind(':') + 1))) return std::nullopt;
    asio::error_code ec;
    auto v6 = asio::ip::make_address_v6(std::string(text), ec);
    if (ec) return std::nullopt;
    return v6;
}

}  // namespace

std::optional<asio::ip::address> parse_ip_address(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        if (auto v6 = parse_ipv6(text)) return asio::ip::address(*v6);
        return std::nullopt;
    }
    if (auto v4 = parse_ipv4(text)) return asio::ip::address(*v4);
    return std::nullopt;
}

Result<asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text) {
    // An IPv6 host has colons of its own, so only the last one can mark the port: "[::1]:80"
    // splits into "[::1]" and "80".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return unexpected(std::string("invalid socket address syntax"));
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return unexpected(std::string("invalid port"));

    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    // Dotted quads only (no octal, no short forms), no zone ids, no names.
    if (has_zone_or_nul(host)) return unexpected(std::string("invalid socket address syntax"));
    if (bracketed) {
        const auto v6 = parse_ipv6(host);
        if (!v6) return unexpected(std::string("invalid IPv6 address"));
        return asio::ip::tcp::endpoint(*v6, *port);
    }
    // IPv6 without brackets also arrives here and is refused, since its colons are not digits.
    const auto v4 = parse_ipv4(host);
    if (!v4) return unexpected(std::string("invalid IPv4 address"));
    return asio::ip::tcp::endpoint(*v4, *port);
}

std::string format_socket_addr(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

}  // namespace yol

/*
 * Works out the address and port this device gives others to reach it. An address forced through
 * the environment wins, then the one the system would use for outbound traffic, with loopback as
 * the last resort.
 */
#include "yol/delivery/local_addrs.hpp"

#include <cstdlib>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "yol/base/socket_addr.hpp"

namespace yol::delivery {

namespace {

// Only used to let the system pick the outbound interface; a UDP connect sends nothing.
constexpr const char* kRouteProbeHost = "8.8.8.8";
constexpr const char* kRouteProbePort = "80";

std::optional<asio::ip::address_v4> outbound_ipv4() {
    asio::io_context ctx;
    asio::error_code ec;
    asio::ip::udp::socket socket(ctx);
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return std::nullopt;
    socket.bind({asio::ip::address_v4::any(), 0}, ec);
    if (ec) return std::nullopt;
    asio::ip::udp::resolver resolver(ctx);
    // The numeric flags rule out a name lookup, so this blocking call does not wait on a DNS
    // server.
    auto targets = resolver.resolve(asio::ip::udp::v4(), kRouteProbeHost, kRouteProbePort,
                                    asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::numeric_service, ec);
    if (ec) return std::nullopt;
    bool connected = false;
    for (const auto& target : targets) {
        socket.connect(target.endpoint(), ec);
        if (!ec) {
            connected = true;
            break;
        }
    }
    if (!connected) return std::nullopt;
    // Connecting made the system pick a source address; before that the socket was bound to the
    // unspecified one.
    auto local = socket.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return std::nullopt;
    auto v4 = local.address().to_v4();
    if (v4.is_unspecified() || v4.to_bytes()[0] == 127) return std::nullopt;
    return v4;
}

}  // namespace

yol::Result<std::optional<asio::ip::address>, std::string> advertise_override() {
    const char* raw = std::getenv(kAdvertiseAddrEnv);
    // Unset and empty both succeed with no address; text that does not parse is the error.
    if (!raw || !*raw) return std::optional<asio::ip::address>{};
    auto address = yol::parse_ip_address(raw);
    if (!address) return yol::unexpected(std::string(kAdvertiseAddrEnv) + " is not an IP address: " + raw);
    return std::optional<asio::ip::address>(*address);
}

std::vector<std::string> local_ipv4_addrs(std::uint16_t port) {
    asio::ip::address chosen = asio::ip::address_v4::loopback();
    // A malformed override fails this test just as an absent one does, so the outbound address is
    // tried next.
    if (auto forced = advertise_override(); forced && *forced) {
        chosen = **forced;
    } else if (auto found = outbound_ipv4()) {
        chosen = *found;
    }
    return {yol::format_socket_addr(asio::ip::tcp::endpoint(chosen, port))};
}

}  // namespace yol::delivery

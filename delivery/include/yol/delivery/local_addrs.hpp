// Which address a pairing invite advertises, and which one its listener binds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "yol/base/result.hpp"

namespace yol::delivery {

// Environment variable naming the one address to listen on and advertise instead of the
// discovered one (tests: "127.0.0.1"; a machine whose outbound route is not the LAN).
inline constexpr const char* kAdvertiseAddrEnv = "YOL_ADVERTISE_ADDR";

// nullopt when the variable is unset or empty; an error text when it is not an IP address.
yol::Result<std::optional<asio::ip::address>, std::string> advertise_override();

// The address to advertise with `port`, as socket-address texts (always one entry): the
// override when set, else the IPv4 address of the outbound route (a UDP connect to a
// public address; nothing is sent), else 127.0.0.1.
std::vector<std::string> local_ipv4_addrs(std::uint16_t port);

}  // namespace yol::delivery

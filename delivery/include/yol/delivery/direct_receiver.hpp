// The direct receiver: while the app (or `yol-cli listen`) runs, paired peers on the same
// network hand vaults over here instead of through the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "yol/base/result.hpp"

namespace yol::delivery {

class Service;

// One connection may stay this long, whatever it does.
inline constexpr std::chrono::seconds kDirectSessionLimit{120};

// Listens on the kept port (another free one when it is taken, kept from then on) until the
// application stops; "inbox://received" (events.hpp) for every vault stored. Only initiators
// whose static key is a paired peer's are served; others are closed after the handshake
// without any effect. Connections are bounded by the Service's DirectLimits (direct_limits.hpp);
// a vault the inbox has no room for is not confirmed ("inbox://no-room", inbox_room.hpp).
// Returns the port. Errors: "direct port: {}", "bind: {}".
yol::Result<std::uint16_t, std::string> start_direct_receiver(Service& service);

}  // namespace yol::delivery

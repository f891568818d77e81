// Which relay a send tries first. A relay that could not be reached waits out a back-off
// (30 s, doubling with each failure in a row up to 5 min) before it is preferred again; until
// then the others go first, and it is still tried after them, so a send never fails without
// trying every relay. Pure: the caller keeps the state and reads the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "yol/relay/client.hpp"
#include "yol/relay/endpoint.hpp"

namespace yol::delivery {

struct Backoff {
    std::uint64_t first_ms = 30'000;
    std::uint64_t max_ms = 300'000;
};

// What is known of a relay that failed; a relay with no entry is taken as reachable.
struct RelayHealth {
    std::uint64_t unreachable_since_ms = 0;  // the first failure of the current run of failures
    std::uint64_t retry_at_ms = 0;           // preferred again from this time on
    std::uint32_t failures = 0;              // in a row

    bool operator==(const RelayHealth&) const = default;
};

// Keyed by relay_key().
using RelayHealthMap = std::map<std::string, RelayHealth, std::less<>>;

// One relay, one key: its address and the key it must prove.
std::string relay_key(const relay::RelayEndpoint& relay);

// The relays a peer is reached through: its own list when it announced one, else this device's
// home relays.
std::vector<relay::RelayEndpoint> delivery_relays(const std::vector<relay::RelayEndpoint>& own_home_relays,
                                                  const std::optional<std::vector<relay::RelayEndpoint>>& peer_relays);

// Indexes into `relays` in the order to try: those not backing off at `now_ms` in list order,
// then those backing off in list order.
std::vector<std::size_t> relay_order(const std::vector<relay::RelayEndpoint>& relays, const RelayHealthMap& health,
                                     std::uint64_t now_ms);

// The health after one more failure at `now_ms`.
RelayHealth after_failure(const std::optional<RelayHealth>& before, std::uint64_t now_ms, const Backoff& backoff);

// Whether a request failed for want of reaching the relay (connection, handshake, time-outs):
// that backs the relay off. A relay that answered with a refusal is reachable.
bool unreachable(const relay::RelayError& error);

// Whether the next relay may take what this one did not: not for what every relay would refuse
// the same way (too large, this device's own faults).
bool next_may_help(const relay::RelayError& error);

}  // namespace yol::delivery

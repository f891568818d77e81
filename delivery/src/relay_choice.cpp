/*
 * Holds the rules for choosing and ordering relays, without any state or I/O. RelayHealthBoard
 * applies the ordering and the backoff to its map, and send_with_failover asks the two error tests
 * whether a relay was down and whether to go on.
 */
#include "yol/delivery/relay_choice.hpp"

#include <algorithm>

namespace yol::delivery {

// The key is part of the name, so a relay with a new key at the same address starts without old
// failures.
std::string relay_key(const relay::RelayEndpoint& relay) { return relay::where(relay) + "/" + relay.static_pk_hex; }

std::vector<relay::RelayEndpoint> delivery_relays(const std::vector<relay::RelayEndpoint>& own_home_relays,
                                                  const std::optional<std::vector<relay::RelayEndpoint>>& peer_relays) {
    // An empty announcement names nowhere to deliver: the own relays are still a way.
    if (peer_relays && !peer_relays->empty()) return *peer_relays;
    return own_home_relays;
}

// Waiting relays move to the end but are not dropped, so something is tried even when all wait. If
// only the first of three waits, the order is 1, 2, 0.
std::vector<std::size_t> relay_order(const std::vector<relay::RelayEndpoint>& relays, const RelayHealthMap& health,
                                     std::uint64_t now_ms) {
    std::vector<std::size_t> ready, waiting;
    for (std::size_t i = 0; i < relays.size(); ++i) {
        const auto it = health.find(relay_key(relays[i]));
        (it != health.end() && it->second.retry_at_ms > now_ms ? waiting : ready).push_back(i);
    }
    ready.insert(ready.end(), waiting.begin(), waiting.end());
    return ready;
}

RelayHealth after_failure(const std::optional<RelayHealth>& before, std::uint64_t now_ms, const Backoff& backoff) {
    RelayHealth h = before.value_or(RelayHealth{now_ms, 0, 0});
    h.failures = std::min<std::uint32_t>(h.failures + 1, 32);
    std::uint64_t wait = backoff.first_ms;
    // With first 3000 and max 10000 the waits are 3000, 6000, then 12000 cut to 10000 below.
    for (std::uint32_t i = 1; i < h.failures && wait < backoff.max_ms; ++i) wait *= 2;
    h.retry_at_ms = now_ms + std::min(wait, std::max(backoff.max_ms, backoff.first_ms));
    return h;
}

bool unreachable(const relay::RelayError& error) {
    return error.kind() == relay::RelayError::Kind::Io || error.kind() == relay::RelayError::Kind::Pairing;
}

bool next_may_help(const relay::RelayError& error) {
    return error.kind() != relay::RelayError::Kind::EnvelopeTooLarge &&
           error.kind() != relay::RelayError::Kind::Internal;
}

}  // namespace yol::delivery

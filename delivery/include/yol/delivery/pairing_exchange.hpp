// What two devices exchange once a pairing's handshake is done (identities, then where each
// listens for direct delivery), the peer record it produces, its answer to the page, and
// storing it. Both sides of a pairing run the same exchange.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "yol/app/state.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/noise/channel.hpp"
#include "yol/pairing/session.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::delivery {

class Service;

// The `peer` object of a pairing's answer and its completion event.
nlohmann::ordered_json paired_peer(const std::string& id, const std::string& name, const std::string& device,
                                   const std::string& safety, const std::vector<std::string>& addrs);

// A freshly paired, unverified peer with this key, seen now.
stores::StoredPeer new_peer_record(const Key32& key, std::string name, std::string device,
                                   std::vector<std::string> addrs);

// Adds or updates the peer in memory, then takes the lock again to save.
Result<void, std::string> store_peer(app::PeerState& peers, stores::StoredPeer peer);

struct PairingExchange {
    pairing::Identity own;
    pairing::Side side;
    // The initiator knows the other side from its invite: that name and device stand, and
    // those addresses when the other side tells none it can be reached at.
    std::optional<pairing::Identity> known;
    std::vector<std::string> known_addrs;
};

// After the handshake: identities, then listen addresses (this device's told, the other's
// merged with where it was seen), then the new peer stored. The stored record. Errors: the
// identity exchange's and the store's texts.
asio::awaitable<Result<stores::StoredPeer, std::string>> exchange_and_store(Service& service,
                                                                           noise::SecureChannel& channel,
                                                                           PairingExchange exchange);

}  // namespace yol::delivery

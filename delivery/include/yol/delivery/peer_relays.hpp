// The relays paired devices ask to be reached through ("relays-v1"): what this device tells
// (its home relays, and that it opens sealed payloads), keeping what a peer told, and the
// sealed announcement that carries the same through a relay.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "yol/app/state.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/pairing/messages.hpp"
#include "yol/relay/client.hpp"
#include "yol/relay/endpoint.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::delivery {

class Service;

// The peer message this device tells: its home relays (Service::home_relays) and the flag.
pairing::Relays own_relays_message(Service& service);
// The same as kept in a peer record (keys as lower-case hex).
stores::PeerRelays relays_of(const pairing::Relays& told);

// Makes `told` the paired peer's relays; false when it is not paired or nothing changed (the
// store is written only when something did). Errors: the lock's or the save's text.
Result<bool, std::string> learn_peer_relays(app::PeerState& peers, const std::string& peer_id, stores::PeerRelays told);

// The relays a paired peer asked to be reached through, as endpoints to send to; nullopt when
// it never told (or is not paired, or the store is unreadable): then this device's own relays.
std::optional<std::vector<relay::RelayEndpoint>> told_relays(app::PeerState& peers, const Key32& peer);

// One sealed "relays-v1" relay payload for one paired peer, and where the peer asked to be
// reached (empty: it never said; use this device's own relays).
struct RelaysAnnouncement {
    std::string peer_id;
    Key32 recipient{};
    relay::Bytes envelope;
    std::vector<stores::PeerRelay> peer_relays;
};
// An announcement of this device's relays for every paired peer that has not removed the
// pairing; always sealed (an older peer discards it unread). Errors: the lock's or the
// identity's text.
Result<std::vector<RelaysAnnouncement>, std::string> relays_announcements(Service& service);

// Deposits each announcement through `client` (this device's relay). The first failure
// ("relay deliver: {}"); the rest are still tried.
asio::awaitable<std::optional<std::string>> deposit_announcements(relay::RelayClient& client,
                                                                  std::vector<RelaysAnnouncement> announcements);

}  // namespace yol::delivery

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
#include "yol/delivery/relay_failover.hpp"
#include "yol/pairing/messages.hpp"
#include "yol/relay/client.hpp"
#include "yol/relay/endpoint.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::delivery {

class Service;

// A relay as a peer record keeps it and as a send goes to it: the one conversion each way. A
// key that is not 64 hex digits gives no record entry; stored keys are lower case.
relay::RelayEndpoint endpoint_of(const stores::PeerRelay& relay);
std::optional<stores::PeerRelay> peer_relay_of(const relay::RelayEndpoint& relay);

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

// The digest of what this device tells now (announced_relays.hpp).
std::string own_relays_digest(Service& service);

// Where a relay payload for `peer` goes: the relays it told, else this device's own after the
// relays a change left in the last 24 hours (a peer that never told reads only those until it
// learns the change).
std::vector<relay::RelayEndpoint> relays_for_peer(Service& service, const std::vector<relay::RelayEndpoint>& own,
                                                  const Key32& peer);

// Who an announcement round tells: every paired peer (the list changed), or only those not told
// the list in force (a start: pairs made before announcements existed, a round cut short).
enum class AnnounceTo { Everyone, Untold };

// One round, best effort: each peer's announcement through the relays it reads (relays_for_peer,
// the first that takes it), and for a peer that never told its relays also on each left relay
// still kept, each left relay opened once for the whole round. A peer is marked told when the
// announcement reached where it reads.
asio::awaitable<void> announce_relays(Service& service, HomeRelays relays, AnnounceTo who);

}  // namespace yol::delivery

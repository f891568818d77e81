// A pairing removed on one side, told to the other: the notice this device sends when it
// unpairs (directly when the peer is on the LAN, and through the relays it reads), and taking
// the notice of a peer that removed the pairing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "yol/base/keys.hpp"
#include "yol/delivery/relay_failover.hpp"
#include "yol/relay/client.hpp"
#include "yol/relay/endpoint.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::delivery {

class Service;

// Marks that the peer `id` removed the pairing; the event to emit ("peer://removed") when that
// is news (a second notice, by another way, changes nothing).
std::optional<std::pair<const char*, nlohmann::ordered_json>> take_removal(stores::PeerStore& peers, const std::string& id,
                                                                           const std::string& now_iso);

// The same for a notice that came directly: saved, and the event emitted.
void take_removal_now(Service& service, const std::string& id);

// What telling a peer needs once its record is gone, so it is taken before the removal.
struct RemovalNotice {
    Key32 peer{};
    relay::Bytes sealed;                                       // the relay payload, sealed with the pair key
    std::optional<std::vector<relay::RelayEndpoint>> told;     // the relays the peer asked for, if it did
    std::vector<std::string> addrs;                            // tried directly; empty for an older peer
};
// nullopt when the peer cannot be told (not paired, it removed the pairing itself, no pair key).
std::optional<RemovalNotice> removal_notice(Service& service, const std::string& peer_id);

// Best effort, and reported to nobody: directly when the peer answers on the LAN, and through
// the relays it reads (those it told, else `relays`' own, one after another until one takes
// it). `relays` is nullopt when no relay is configured.
asio::awaitable<void> tell_removal(Service& service, std::optional<HomeRelays> relays, RemovalNotice notice);

}  // namespace yol::delivery

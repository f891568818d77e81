/*
 * Turns an open secure channel into a stored peer. Identities are swapped first, then addresses
 * and relays; the record is built from the channel's key, saved, and announced by an event.
 * Failing to swap identities or to save ends the pairing, while missing addresses or relays merely
 * leave those parts as they were.
 */
#include "yol/delivery/pairing_exchange.hpp"

#include <utility>

#include "yol/base/encoding.hpp"
#include "yol/delivery/events.hpp"
#include "yol/delivery/peer_addrs.hpp"
#include "yol/delivery/announced_relays.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/service.hpp"

namespace yol::delivery {

nlohmann::ordered_json paired_peer(const std::string& id, const std::string& name, const std::string& device,
                                   const std::string& safety, const std::vector<std::string>& addrs) {
    auto j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["peer_name"] = name;
    j["peer_device"] = device;
    j["safety_number"] = safety;
    j["peer_addrs"] = addrs;
    return j;
}

stores::StoredPeer new_peer_record(const Key32& key, std::string name, std::string device,
                                   std::vector<std::string> addrs) {
    stores::StoredPeer peer;
    // One key is kept in two forms: hex as the record's id, here, and base64url as static_pk.
    peer.id = hex_encode(key);
    peer.name = std::move(name);
    peer.device = std::move(device);
    peer.static_pk = base64url_encode(key);
    peer.paired_at = now_iso();
    // Copied rather than read from the clock again, so both times are equal in a new record.
    peer.last_seen_at = peer.paired_at;
    peer.trust = stores::Trust::Unverified;
    peer.last_addrs = std::move(addrs);
    return peer;
}

Result<void, std::string> store_peer(app::PeerState& peers, stores::StoredPeer peer) {
    return app::change_then_save(peers, [&](stores::PeerStore& s) { s.upsert_peer(std::move(peer)); });
}

asio::awaitable<Result<stores::StoredPeer, std::string>> exchange_and_store(Service& service,
                                                                           noise::SecureChannel& channel,
                                                                           PairingExchange exchange) {
    auto identities = pairing::exchange_identities(channel, std::move(exchange.own), exchange.side);
    auto theirs = co_await std::move(identities);
    if (!theirs) co_return unexpected(std::move(theirs).error());
    // An identity the caller already knows wins over the one just received; the swap is made in
    // either case.
    const pairing::Identity who = exchange.known ? std::move(*exchange.known) : std::move(*theirs);

    // Where the other side listens for paired devices, when it tells (an older peer does not).
    std::vector<std::string> addrs = std::move(exchange.known_addrs);
    asio::error_code ec;
    // Read before the swap, whose watchdog may shut the socket down, after which the remote
    // address may be unavailable.
    const auto remote = channel.socket().remote_endpoint(ec);
    auto swap = swap_after_identities(channel, own_listen_addrs(service), own_relays_message(service));
    auto told = co_await std::move(swap);
    if (told.addrs) {
        auto merged = merge_peer_addrs(ec ? std::nullopt : std::optional(remote.address()), *told.addrs);
        // When nothing usable was told, the addresses the caller already knew stay in place.
        if (!merged.empty()) addrs = std::move(merged);
    }

    // The key comes from the handshake, not from a message, so the name and device are claims but
    // the id is not.
    stores::StoredPeer record = new_peer_record(channel.remote_static(), who.name, who.device, std::move(addrs));
    if (told.relays) {
        record.relays = relays_of(*told.relays);
        record.relays_learned_at = record.paired_at;
    }
    // A peer that could not be stored is no pairing: report it, never success.
    if (auto stored = store_peer(service.peers(), record); !stored) co_return unexpected(std::move(stored).error());
    // A peer that told its relays read this device's in the same exchange: no announcement owed.
    if (told.relays) {
        // The peer is already saved, so a failure to note this does not undo the pairing.
        const std::string digest = own_relays_digest(service);
        (void)update_announced_relays(announced_relays_path(service.data_dir()),
                                      [&](AnnouncedRelays& s) { s.told[record.id] = digest; });
    }
    // Emitted after the save, so whoever reads the peers in response finds the new one.
    service.emit(kIdentityChangedEvent, nlohmann::ordered_json{{"cause", "paired"}});
    co_return record;
}

}  // namespace yol::delivery

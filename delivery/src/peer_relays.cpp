/*
 * Tells paired peers which relays this device reads and works out where to reach a peer. The own
 * relays pass through a pairing::Relays message into stored form and then into one payload; the
 * announcement and its digest share that chain, so the two can be compared. announce_relays sends
 * a sealed copy to each peer still to be told and records the digest for those that were reached,
 * which lets a later Untold run skip them. Lists announced by peers enter the store through
 * learn_peer_relays and are read back by told_relays and relays_for_peer.
 */
#include "yol/delivery/peer_relays.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "yol/app/peer_keys.hpp"
#include "yol/base/encoding.hpp"
#include "yol/delivery/announced_relays.hpp"
#include "yol/delivery/relay_choice.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/delivery/service.hpp"

namespace yol::delivery {

relay::RelayEndpoint endpoint_of(const stores::PeerRelay& relay) { return {relay.host, relay.port, relay.public_key_hex}; }

// hex_decode_into yields a true value on failure. The key is encoded again from its bytes, so the
// stored text has hex_encode's spelling whatever form came in.
std::optional<stores::PeerRelay> peer_relay_of(const relay::RelayEndpoint& relay) {
    Key32 key{};
    if (relay.static_pk_hex.size() != 2 * key.size() || hex_decode_into(relay.static_pk_hex, key)) return std::nullopt;
    return stores::PeerRelay{relay.host, relay.port, hex_encode(key)};
}

pairing::Relays own_relays_message(Service& service) {
    pairing::Relays m;
    m.reads_sealed = true;
    for (const auto& r : service.relays_to_tell()) {
        // The limit counts accepted entries, so one skipped below for an empty host, port 0 or a
        // bad key takes no place from a usable relay.
        if (m.relays.size() == pairing::kMaxRelayEntries) break;
        pairing::RelayEntry e{r.host, r.port, {}};
        if (r.host.empty() || r.port == 0 || r.public_key_hex.size() != 2 * e.public_key.size() ||
            hex_decode_into(r.public_key_hex, e.public_key))
            continue;
        m.relays.push_back(std::move(e));
    }
    return m;
}

stores::PeerRelays relays_of(const pairing::Relays& told) {
    stores::PeerRelays out;
    out.reads_sealed = told.reads_sealed;
    for (const auto& r : told.relays) out.relays.push_back({r.host, r.port, hex_encode(r.public_key)});
    return out;
}

// The callback moves the list into the store, so it has a real list to give only on its first run.
Result<bool, std::string> learn_peer_relays(app::PeerState& peers, const std::string& peer_id, stores::PeerRelays told) {
    const std::string now = now_iso();
    return app::change_then_save(peers, [&](stores::PeerStore& s) { return s.learn_relays(peer_id, std::move(told), now); });
}

// Works on a snapshot of the peers. The payload is built once and wrapped separately for each
// peer, since every wrap belongs to one key.
Result<std::vector<RelaysAnnouncement>, std::string> relays_announcements(Service& service) {
    auto peers = app::snapshot(service.peers());
    if (!peers) return unexpected(std::move(peers).error());
    const std::string payload = relays_payload(relays_of(own_relays_message(service)));
    std::vector<RelaysAnnouncement> out;
    for (const auto& p : peers->peers) {
        if (p.removed_by_peer_at) continue;
        auto key = app::decode_peer_key(p, "", app::KeyLengthText::Not32);
        if (!key) continue;
        // Sealed in every case, because classify_payload discards a relays message that arrives
        // plain.
        auto wrap = wrap_for_peer(service.peers(), *key, SealChoice::Always);
        if (!wrap) {
            // A peer whose key gives no pair key cannot be told; anything else stops here.
            if (wrap.error().code == ErrorCode::Damaged) continue;
            return unexpected(std::move(wrap).error().text);
        }
        // An empty list stands both for a peer that never told and for one that told no relays;
        // announce_relays treats the two alike.
        out.push_back({p.id, *key, wrap->wrap(payload), p.relays ? p.relays->relays : std::vector<stores::PeerRelay>{}});
    }
    return out;
}

// An unknown peer, one without relays, an empty list and a failed store access all give nullopt,
// so callers cannot tell them apart and simply fall back.
std::optional<std::vector<relay::RelayEndpoint>> told_relays(app::PeerState& peers, const Key32& peer) {
    const std::string id = hex_encode(peer);
    auto told = peers.store.with([&](stores::PeerStore& s) -> std::optional<std::vector<relay::RelayEndpoint>> {
        const auto* found = s.find_peer(id);
        if (!found || !found->relays || found->relays->relays.empty()) return std::nullopt;
        std::vector<relay::RelayEndpoint> endpoints;
        for (const auto& r : found->relays->relays) endpoints.push_back(endpoint_of(r));
        return endpoints;
    });
    if (!told) return std::nullopt;
    return std::move(*told);
}

std::string own_relays_digest(Service& service) {
    return relays_digest(relays_payload(relays_of(own_relays_message(service))));
}

// A told list is used alone. Otherwise the left relays still in force come first and the own ones
// follow without repeats: left A, B and own B, C give A, B, C. The order matters, as failover
// keeps it among relays that are not waiting.
std::vector<relay::RelayEndpoint> relays_for_peer(Service& service, const std::vector<relay::RelayEndpoint>& own,
                                                  const Key32& peer) {
    if (auto told = told_relays(service.peers(), peer)) return std::move(*told);
    auto relays = left_relays_in_force(load_announced_relays(announced_relays_path(service.data_dir())), now_millis());
    for (const auto& r : own)
        if (std::find(relays.begin(), relays.end(), r) == relays.end()) relays.push_back(r);
    return relays;
}

// Reports nothing to the caller: a peer that could not be reached keeps its old record, and the
// next Untold run tries it again.
asio::awaitable<void> announce_relays(Service& service, HomeRelays relays, AnnounceTo who) {
    const auto path = announced_relays_path(service.data_dir());
    // Taken before the announcements are built. Should the relays change in between, the older
    // digest is recorded and the next Untold run sees a mismatch and tells the peer again.
    const std::string digest = own_relays_digest(service);
    const AnnouncedRelays state = load_announced_relays(path);
    auto made = relays_announcements(service);
    if (!made) co_return;
    std::erase_if(*made, [&](const RelaysAnnouncement& a) {
        const auto told = state.told.find(a.peer_id);
        return who == AnnounceTo::Untold && told != state.told.end() && told->second == digest;
    });
    if (made->empty()) co_return;

    std::map<std::string, bool> reached, reached_left;  // peer id -> taken by its relays, by a left one
    for (const auto& a : *made) {
        const Key32 to = a.recipient;
        const std::vector<std::string> payload{std::string(a.envelope.begin(), a.envelope.end())};
        const bool told = !a.peer_relays.empty();
        // A peer that never told is tried on the left relays below; here only on this device's own.
        auto sending = send_with_failover(service, told ? relays_for_peer(service, relays.own, to) : relays.own,
                                          relays.open, "relay deliver: ",
                                          [&](relay::RelayClient& client) { return deliver_all(client, to, payload); });
        auto sent = co_await std::move(sending);
        reached[a.peer_id] = sent.has_value();
    }
    const auto left = left_relays_in_force(state, now_millis());
    const bool any_untold = std::any_of(made->begin(), made->end(), [](const RelaysAnnouncement& a) { return a.peer_relays.empty(); });
    for (const auto& at : any_untold ? left : std::vector<relay::RelayEndpoint>{}) {
        auto opening = relays.open(at);
        auto client = co_await std::move(opening);
        if (!client) continue;
        // One open connection serves all peers without a told list. Unlike failover, this pass
        // does not stop at the first success: each left relay that opens is offered the envelopes
        // too. A failed delivery ends the work on this relay only.
        for (const auto& a : *made) {
            if (!a.peer_relays.empty()) continue;
            auto delivering = client->deliver(a.recipient, a.envelope);
            auto delivered = co_await std::move(delivering);
            if (!delivered) break;
            reached_left[a.peer_id] = true;
        }
    }
    // A peer that never told reads where this device's relays were: told once a left relay took
    // it (or, with none left, this device's own, as ever).
    (void)update_announced_relays(path, [&](AnnouncedRelays& s) {
        for (const auto& a : *made) {
            // With a left relay in force, delivery to an own relay alone does not count for a peer
            // that never told, so it stays untold and is tried again. A peer missing from either
            // map reads as false.
            const bool told = !a.peer_relays.empty() || left.empty() ? reached[a.peer_id] : reached_left[a.peer_id];
            if (told) s.told[a.peer_id] = digest;
        }
    });
}

}  // namespace yol::delivery

#include "yol/delivery/peer_relays.hpp"

#include <utility>

#include "yol/app/peer_keys.hpp"
#include "yol/base/encoding.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/delivery/service.hpp"

namespace yol::delivery {

pairing::Relays own_relays_message(Service& service) {
    pairing::Relays m;
    m.reads_sealed = true;
    for (const auto& r : service.relays_to_tell()) {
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

Result<bool, std::string> learn_peer_relays(app::PeerState& peers, const std::string& peer_id, stores::PeerRelays told) {
    const std::string now = now_iso();
    return app::change_then_save(peers, [&](stores::PeerStore& s) { return s.learn_relays(peer_id, std::move(told), now); });
}

Result<std::vector<RelaysAnnouncement>, std::string> relays_announcements(Service& service) {
    auto peers = app::snapshot(service.peers());
    if (!peers) return unexpected(std::move(peers).error());
    const std::string payload = relays_payload(relays_of(own_relays_message(service)));
    std::vector<RelaysAnnouncement> out;
    for (const auto& p : peers->peers) {
        if (p.removed_by_peer_at) continue;
        auto key = app::decode_peer_key(p, "", app::KeyLengthText::Not32);
        if (!key) continue;
        auto wrap = wrap_for_peer(service.peers(), *key, SealChoice::Always);
        if (!wrap) {
            // A peer whose key gives no pair key cannot be told; anything else stops here.
            if (wrap.error().code == ErrorCode::Damaged) continue;
            return unexpected(std::move(wrap).error().text);
        }
        out.push_back({p.id, *key, wrap->wrap(payload), p.relays ? p.relays->relays : std::vector<stores::PeerRelay>{}});
    }
    return out;
}

asio::awaitable<std::optional<std::string>> deposit_announcements(relay::RelayClient& client,
                                                                  std::vector<RelaysAnnouncement> announcements) {
    std::optional<std::string> first;
    for (auto& a : announcements) {
        auto deliver = client.deliver(a.recipient, std::move(a.envelope));
        auto delivered = co_await std::move(deliver);
        if (!delivered && !first) first = "relay deliver: " + delivered.error().text();
    }
    co_return first;
}

std::optional<std::vector<relay::RelayEndpoint>> told_relays(app::PeerState& peers, const Key32& peer) {
    const std::string id = hex_encode(peer);
    auto told = peers.store.with([&](stores::PeerStore& s) -> std::optional<std::vector<relay::RelayEndpoint>> {
        const auto* found = s.find_peer(id);
        if (!found || !found->relays || found->relays->relays.empty()) return std::nullopt;
        std::vector<relay::RelayEndpoint> endpoints;
        for (const auto& r : found->relays->relays) endpoints.push_back({r.host, r.port, r.public_key_hex});
        return endpoints;
    });
    if (!told) return std::nullopt;
    return std::move(*told);
}

}  // namespace yol::delivery

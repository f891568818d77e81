// Looking at and managing the trust store: the peer list, verification, unpairing, the
// own public key and the safety number with one peer.
#include <optional>
#include <utility>

#include "yol/app/identity_access.hpp"
#include "commands/registry.hpp"
#include "lib/relay_access.hpp"
#include "lib/app.hpp"
#include "yol/base/encoding.hpp"
#include "yol/delivery/events.hpp"
#include "yol/delivery/peer_removal.hpp"
#include "yol/delivery/service.hpp"
#include "yol/identity/safety_number.hpp"

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;

Json list_entry(const yol::stores::StoredPeer& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["peer_name"] = p.name;
    j["peer_device"] = p.device;
    j["trust"] = std::string(yol::stores::trust_text(p.trust));
    j["peer_addrs"] = p.last_addrs;
    j["last_seen_at"] = p.last_seen_at;
    // Last, after the six listed members: the Devices list shows when each device was paired.
    j["paired_at"] = p.paired_at;
    // Only once the peer removed the pairing on its side.
    if (p.removed_by_peer_at) j["removed_by_peer_at"] = *p.removed_by_peer_at;
    // Only once the peer told where it is reached, and since when that is known.
    if (p.relays) {
        Json relays = Json::array();
        for (const auto& r : p.relays->relays) {
            Json relay = Json::object();
            relay["host"] = r.host;
            relay["port"] = r.port;
            relay["public_key_hex"] = r.public_key_hex;
            relays.push_back(std::move(relay));
        }
        j["relays"] = std::move(relays);
        j["relays_learned_at"] = p.relays_learned_at;
    }
    return j;
}

asio::awaitable<CommandResult> pairing_peers_list(App& app, const Args&) {
    auto snap = snapshot(app.peers());
    if (!snap) co_return CommandResult::failure(std::move(snap).error());
    Json list = Json::array();
    for (const auto& p : snap->peers) list.push_back(list_entry(p));
    co_return CommandResult::success(std::move(list));
}

// Changes the store in memory with `change` (true when the peer was there), then saves.
template <class Change>
CommandResult change_peer_then_save(PeerState& peers, const std::string& peer_id, Change change) {
    auto found = change_then_save(peers, [&](yol::stores::PeerStore& s) { return change(s); });
    if (!found) return CommandResult::failure(std::move(found).error());
    if (!*found) return CommandResult::failure("peer not found: " + peer_id);
    return CommandResult::success(nullptr);
}

asio::awaitable<CommandResult> pairing_verify_peer(App& app, const Args& args) {
    auto peer_id = args.required<std::string>("peerId");
    co_return change_peer_then_save(app.peers(), peer_id,
                                    [&](yol::stores::PeerStore& s) { return s.mark_verified(peer_id); });
}

asio::awaitable<CommandResult> pairing_unpair(App& app, const Args& args) {
    auto peer_id = args.required<std::string>("peerId");
    // Taken before the removal: it needs the peer's record.
    auto notice = delivery::removal_notice(app.delivery(), peer_id);
    auto removed = change_peer_then_save(app.peers(), peer_id, [&](yol::stores::PeerStore& s) { return s.remove_peer(peer_id); });
    if (removed.ok) {
        app.delivery().emit(delivery::kIdentityChangedEvent, Json{{"cause", "unpaired"}});
        // Best effort and in the background: unpairing never waits on the network.
        if (notice) {
            auto relays = home_relays(app);
            std::optional<delivery::HomeRelays> through;
            if (relays) through = std::move(*relays);
            app.delivery().spawn(app.delivery().executor(),
                                 delivery::tell_removal(app.delivery(), std::move(through), std::move(*notice)), [] {});
        }
    }
    co_return removed;
}

asio::awaitable<CommandResult> pairing_own_public_hex(App& app, const Args&) {
    auto kp = ensure_identity_and_save(app.peers());
    if (!kp) co_return CommandResult::failure(std::move(kp).error());
    co_return CommandResult::success(yol::hex_encode(kp->public_key));
}

asio::awaitable<CommandResult> pairing_safety_number(App& app, const Args& args) {
    auto peer_id = args.required<std::string>("peerId");
    auto kp = ensure_identity_and_save(app.peers());
    if (!kp) co_return CommandResult::failure(std::move(kp).error());

    auto their = paired_peer_key(app.peers(), peer_id, KeyLengthText::Not32);
    if (!their) co_return CommandResult::failure(std::move(their).error());
    co_return CommandResult::success(yol::identity::safety_number(kp->public_key, *their));
}

}  // namespace

void register_peer_commands(CommandTable& table) {
    table.add("pairing_peers_list", pairing_peers_list);
    table.add("pairing_verify_peer", pairing_verify_peer);
    table.add("pairing_unpair", pairing_unpair);
    table.add("pairing_own_public_hex", pairing_own_public_hex);
    table.add("pairing_safety_number", pairing_safety_number);
}

}  // namespace yol::app

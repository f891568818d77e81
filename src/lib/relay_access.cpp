/*
 * Finds the home relays in force and prepares clients for them. configured_relays filters the
 * settings, home_relays adds the device's key pair and a function that opens a relay, and
 * open_relay uses both for the first relay. Each step hands its error text on to the caller. The
 * start-up announcement compares what each peer was told with the current list before it touches
 * the identity or a relay.
 */
#include "lib/relay_access.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <asio/this_coro.hpp>

#include "yol/app/identity_access.hpp"
#include "lib/relay_settings.hpp"
#include "relay_defaults.hpp"
#include "yol/base/encoding.hpp"
#include "yol/delivery/announced_relays.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/service.hpp"

namespace yol::app {

namespace {

// The pinned key and the address: what only this relay can get wrong.
asio::awaitable<yol::Result<relay::RelayClient, std::string>> open_relay_with(yol::KeyPair own, RelayEndpoint endpoint) {
    // The key is decoded before the address is looked up, so a malformed key fails without any
    // network use. Key pair and endpoint are parameters by value because the coroutine can outlive
    // the call that made it.
    auto relay_key = decode_relay_static_pk(endpoint.static_pk_hex);
    if (!relay_key) co_return yol::unexpected(std::move(relay_key).error());
    auto executor = co_await asio::this_coro::executor;
    auto resolve = resolve_relay_addr(executor, endpoint);
    auto addr = co_await std::move(resolve);
    if (!addr) co_return yol::unexpected(addr.error().text());
    co_return relay::RelayClient(executor, *addr, own, *relay_key);
}

}  // namespace

yol::Result<std::vector<RelayEndpoint>, std::string> configured_relays(App& app) {
    auto in_force = relay_in_force(relay_setting_path(app.data_dir()));
    if (!in_force) return yol::unexpected(std::move(in_force).error());
    std::vector<RelayEndpoint> relays;
    // Keeps the order of the setting, so the first entry left is the first choice that open_relay
    // takes.
    for (auto& relay : in_force->relays)
        if (relay_configured(relay)) relays.push_back(std::move(relay));
    if (relays.empty()) return yol::unexpected(std::string(kNoRelayText));
    return relays;
}

std::vector<yol::stores::PeerRelay> own_home_relays(App& app) {
    auto configured = configured_relays(app);
    if (!configured) return {};
    std::vector<yol::stores::PeerRelay> told;
    for (const auto& relay : *configured)
        if (auto entry = delivery::peer_relay_of(relay)) told.push_back(std::move(*entry));
    return told;
}

yol::Result<delivery::HomeRelays, std::string> home_relays(App& app) {
    // Checked first: with no relay nothing is attempted, not even creating the identity.
    auto configured = configured_relays(app);
    if (!configured) return yol::unexpected(std::move(configured).error());
    auto own = ensure_identity_and_save(app.peers());
    if (!own) return yol::unexpected(std::move(own).error());
    delivery::HomeRelays relays;
    relays.own = std::move(*configured);
    // The lambda holds its own copy of the key pair, so it stays usable after this function
    // returns.
    relays.open = [own = *own](const RelayEndpoint& endpoint) { return open_relay_with(own, endpoint); };
    return relays;
}

void apply_relay_backoff_env(delivery::Service& service) {
    const char* raw = std::getenv("YOL_RELAY_BACKOFF_MS");
    if (!raw || !*raw) return;
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(raw, &end, 10);
    // The whole text must be a number: "250" is taken, "250ms" leaves the default back-off as it
    // is.
    if (*end != '\0' || ms == 0) return;
    delivery::Backoff backoff;
    backoff.first_ms = ms;
    // The cap must not fall below the first wait: with a cap of 300000 ms, a first wait of 400000
    // raises the cap to 400000 too.
    backoff.max_ms = std::max<std::uint64_t>(backoff.max_ms, ms);
    service.relay_health().set_backoff(backoff);
}

void announce_relays_to_untold_peers(App& app) {
    auto peers = snapshot(app.peers());
    if (!peers || peers->peers.empty()) return;
    const auto told = delivery::load_announced_relays(delivery::announced_relays_path(app.data_dir())).told;
    const std::string digest = delivery::own_relays_digest(app.delivery());
    const bool all_told = std::all_of(peers->peers.begin(), peers->peers.end(), [&](const yol::stores::StoredPeer& p) {
        const auto it = told.find(p.id);
        // A peer counts as told when it has removed this device, or when the digest stored for it
        // equals the current one. A changed relay list changes the digest, so peers told an older
        // list are announced to again.
        return p.removed_by_peer_at || (it != told.end() && it->second == digest);
    });
    if (all_told) return;
    // Comes after the check above because home_relays may create and save an identity.
    auto relays = home_relays(app);
    if (!relays) return;
    app.delivery().spawn(app.delivery().executor(),
                         delivery::announce_relays(app.delivery(), std::move(*relays), delivery::AnnounceTo::Untold), [] {});
}

asio::awaitable<yol::Result<relay::RelayClient, std::string>> open_relay(App& app) {
    auto relays = home_relays(app);
    if (!relays) co_return yol::unexpected(std::move(relays).error());
    // front() is valid here: configured_relays returns an error rather than an empty list.
    auto opening = relays->open(relays->own.front());
    co_return co_await std::move(opening);
}

}  // namespace yol::app

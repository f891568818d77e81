#include "lib/relay_access.hpp"

#include <utility>

#include <asio/this_coro.hpp>

#include "yol/app/identity_access.hpp"
#include "lib/relay_settings.hpp"
#include "relay_defaults.hpp"
#include "yol/base/encoding.hpp"

namespace yol::app {

yol::Result<RelayEndpoint, std::string> configured_relay(App& app) {
    auto in_force = relay_in_force(relay_setting_path(app.data_dir()));
    if (!in_force) return yol::unexpected(std::move(in_force).error());
    if (!relay_configured(in_force->endpoint)) return yol::unexpected(std::string(kNoRelayText));
    return std::move(in_force->endpoint);
}

std::vector<yol::stores::PeerRelay> own_home_relays(App& app) {
    auto configured = configured_relay(app);
    if (!configured) return {};
    // Told as lower-case hex, like every stored key.
    auto key = decode_relay_static_pk(configured->static_pk_hex);
    if (!key) return {};
    return {{configured->host, configured->port, yol::hex_encode(*key)}};
}

asio::awaitable<yol::Result<relay::RelayClient, std::string>> open_relay(App& app) {
    // Checked first: with no relay nothing is attempted, not even creating the identity.
    auto configured = configured_relay(app);
    if (!configured) co_return yol::unexpected(std::move(configured).error());
    const RelayEndpoint endpoint = std::move(*configured);
    auto own = ensure_identity_and_save(app.peers());
    if (!own) co_return yol::unexpected(std::move(own).error());
    auto relay_key = decode_relay_static_pk(endpoint.static_pk_hex);
    if (!relay_key) co_return yol::unexpected(std::move(relay_key).error());
    auto executor = co_await asio::this_coro::executor;
    auto resolve = resolve_relay_addr(executor, endpoint);
    auto addr = co_await std::move(resolve);
    if (!addr) co_return yol::unexpected(addr.error().text());
    co_return relay::RelayClient(executor, *addr, *own, *relay_key);
}

}  // namespace yol::app

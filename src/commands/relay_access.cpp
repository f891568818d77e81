/*
 * Turns the relay setting and the own identity into a ready RelayClient, and a stored peer's text
 * key into raw bytes. open_relay goes through setting, identity, relay key and address in that
 * order, and the first step that fails ends the call with its error. paired_peer_key looks the
 * peer up in a snapshot of the store and leaves decoding and the length check to decode_peer_key.
 */
#include "commands/relay_access.hpp"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

#include "commands/identity_access.hpp"
#include "lib/relay_settings.hpp"
#include "relay_defaults.hpp"
#include "yol/base/encoding.hpp"

namespace yol::app {

yol::Result<RelayEndpoint, std::string> configured_relay(App& app) {
    auto in_force = relay_in_force(relay_setting_path(app.peers()));
    if (!in_force) return yol::unexpected(std::move(in_force).error());
    if (!relay_configured(in_force->endpoint)) return yol::unexpected(std::string(kNoRelayText));
    return std::move(in_force->endpoint);
}

asio::awaitable<yol::Result<relay::RelayClient, std::string>> open_relay(App& app) {
    // Checked first: with no relay nothing is attempted, not even creating the identity.
    auto configured = configured_relay(app);
    if (!configured) co_return yol::unexpected(std::move(configured).error());
    const RelayEndpoint endpoint = std::move(*configured);
    auto own = ensure_identity_and_save(app.peers());
    if (!own) co_return yol::unexpected(std::move(own).error());
    // Decoded before the address is resolved, so a malformed key ends the call without a lookup.
    auto relay_key = decode_relay_static_pk(endpoint.static_pk_hex);
    if (!relay_key) co_return yol::unexpected(std::move(relay_key).error());
    auto executor = co_await asio::this_coro::executor;
    auto resolve = resolve_relay_addr(executor, endpoint);
    auto addr = co_await std::move(resolve);
    if (!addr) co_return yol::unexpected(std::move(addr).error());
    co_return relay::RelayClient(executor, *addr, *own, *relay_key);
}

yol::Result<yol::Key32, std::string> decode_peer_key(const yol::stores::StoredPeer& peer, std::string_view decode_prefix,
                                                  KeyLengthText length_text) {
    auto bytes = yol::base64url_decode(peer.static_pk);
    if (!bytes) return yol::unexpected(std::string(decode_prefix) + bytes.error());
    // This has to come before the copy below: std::copy does not check the size of its target, so
    // a longer value would write past the end of the fixed-size key. A 31-byte value under
    // WithLength gives "peer static_pk wrong length: 31".
    if (bytes->size() != yol::kKeyLen) {
        if (length_text == KeyLengthText::Not32) return yol::unexpected(std::string("peer static_pk not 32 bytes"));
        return yol::unexpected("peer static_pk wrong length: " + std::to_string(bytes->size()));
    }
    yol::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

yol::Result<yol::Key32, std::string> paired_peer_key(PeerState& peers, const std::string& peer_id,
                                                  KeyLengthText length_text) {
    auto copy = snapshot(peers);
    if (!copy) return yol::unexpected(std::move(copy).error());
    // The pointer belongs to the snapshot, so `copy` must live until the key is decoded; the key
    // itself is returned by value.
    const yol::stores::StoredPeer* peer = copy->find_peer(peer_id);
    if (!peer) return yol::unexpected("unknown peer: " + peer_id);
    return decode_peer_key(*peer, "bad peer static_pk: ", length_text);
}

}  // namespace yol::app

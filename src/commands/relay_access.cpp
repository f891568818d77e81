#include "commands/relay_access.hpp"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

#include "commands/identity_access.hpp"
#include "relay_defaults.hpp"
#include "yol/base/encoding.hpp"

namespace yol::app {


asio::awaitable<yol::Result<relay::RelayClient, std::string>> open_relay(App& app) {
    auto own = ensure_identity_and_save(app.peers());
    if (!own) co_return yol::unexpected(std::move(own).error());
    const RelayEndpoint endpoint = relay_endpoint();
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
    const yol::stores::StoredPeer* peer = copy->find_peer(peer_id);
    if (!peer) return yol::unexpected("unknown peer: " + peer_id);
    return decode_peer_key(*peer, "bad peer static_pk: ", length_text);
}

}  // namespace yol::app

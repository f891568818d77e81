/*
 * Turns a peer's stored base64url key text into a fixed 32-byte key, looking the peer up by id
 * first when asked. The lookup works on a copy of the store, so decoding needs no lock.
 */
#include "yol/app/peer_keys.hpp"

#include <algorithm>

#include "yol/base/encoding.hpp"

namespace yol::app {

yol::Result<yol::Key32, std::string> decode_peer_key(const yol::stores::StoredPeer& peer, std::string_view decode_prefix,
                                                  KeyLengthText length_text) {
    auto bytes = yol::base64url_decode(peer.static_pk);
    if (!bytes) return yol::unexpected(std::string(decode_prefix) + bytes.error());
    // Checked before the copy, which would otherwise overrun the array or leave zero bytes at its
    // end: 42 characters decode to 31 bytes and are refused.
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
    // Points into `copy`, which must outlive it.
    const yol::stores::StoredPeer* peer = copy->find_peer(peer_id);
    if (!peer) return yol::unexpected("unknown peer: " + peer_id);
    return decode_peer_key(*peer, "bad peer static_pk: ", length_text);
}

}  // namespace yol::app

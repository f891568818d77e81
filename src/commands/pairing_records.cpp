/*
 * Builds the two forms of a paired peer, the stored record and the JSON answer for the page, and
 * stores the record. A new record goes from new_peer_record to store_peer, which changes and saves
 * the peer store in one call.
 */
#include "commands/pairing_records.hpp"

#include <utility>

#include "yol/base/encoding.hpp"

namespace yol::app {

// Only system errors carry an OS code; others, such as asio's end of file, keep their category's
// message.
std::string socket_error_text(const asio::error_code& ec) {
    if (ec.category() == asio::system_category()) return os_error_text(ec.value());
    return ec.message();
}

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
    peer.id = hex_encode(key);
    peer.name = std::move(name);
    peer.device = std::move(device);
    peer.static_pk = base64url_encode(key);
    peer.paired_at = now_iso();
    // Copied rather than read from the clock again, so both times are identical at first.
    peer.last_seen_at = peer.paired_at;
    peer.trust = stores::Trust::Unverified;
    peer.last_addrs = std::move(addrs);
    return peer;
}

Result<void, std::string> store_peer(PeerState& peers, stores::StoredPeer peer) {
    // The record is moved out inside the callback, so the callback must run only once.
    return change_then_save(peers, [&](stores::PeerStore& s) { s.upsert_peer(std::move(peer)); });
}

}  // namespace yol::app

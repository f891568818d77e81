// The peer record a pairing produces, its answer to the page, and storing it.
#pragma once

#include <string>
#include <vector>

#include <asio/error_code.hpp>
#include <nlohmann/json.hpp>

#include "lib/state.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::app {

// The operating system's text for a socket error, else the library's message.
std::string socket_error_text(const asio::error_code& ec);

// The `peer` object of a pairing's answer and its completion event.
nlohmann::ordered_json paired_peer(const std::string& id, const std::string& name, const std::string& device,
                                   const std::string& safety, const std::vector<std::string>& addrs);

// A freshly paired, unverified peer with this key, seen now.
stores::StoredPeer new_peer_record(const Key32& key, std::string name, std::string device,
                                   std::vector<std::string> addrs);

// Adds or updates the peer in memory, then takes the lock again to save.
Result<void, std::string> store_peer(PeerState& peers, stores::StoredPeer peer);

}  // namespace yol::app

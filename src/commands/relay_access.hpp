// What every relay-using command needs before it talks to the relay, and the stored peer key
// it addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lib/app.hpp"
#include "relay_defaults.hpp"
#include "yol/identity/identity.hpp"
#include "yol/stores/peer_store.hpp"
#include "yol/base/result.hpp"
#include "yol/relay/client.hpp"

namespace yol::app {

// Envelopes asked for per fetch.
inline constexpr std::uint32_t RELAY_FETCH_LIMIT = 50;

// The endpoint in force (environment, setting, built-in). Errors: the setting file's text, or
// the "No relay configured" text while the key is all zeros.
yol::Result<RelayEndpoint, std::string> configured_relay(App& app);

// The own key pair (identity created if needed, store saved), the pinned relay key and the
// relay's address resolved off the command thread. Errors are those steps' own texts.
asio::awaitable<yol::Result<relay::RelayClient, std::string>> open_relay(App& app);

// How a command words a stored key of the wrong length.
enum class KeyLengthText {
    WithLength,  // "peer static_pk wrong length: {}"
    Not32,       // "peer static_pk not 32 bytes"
};

// A stored peer's "static_pk" as a 32-byte key. Errors: `decode_prefix` + the base64url
// error, or the length text chosen.
yol::Result<yol::Key32, std::string> decode_peer_key(const yol::stores::StoredPeer& peer,
                                                            std::string_view decode_prefix, KeyLengthText length_text);

// The key of the paired peer `peer_id`, from a copy of the store. Errors: the lock's text,
// "unknown peer: {}", "bad peer static_pk: {}", or the length text chosen.
yol::Result<yol::Key32, std::string> paired_peer_key(PeerState& peers, const std::string& peer_id,
                                                            KeyLengthText length_text);

}  // namespace yol::app

// A paired peer's stored key as the 32 bytes a connection or a relay envelope addresses.
#pragma once

#include <string>
#include <string_view>

#include "yol/app/state.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::app {

// How a caller words a stored key of the wrong length.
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

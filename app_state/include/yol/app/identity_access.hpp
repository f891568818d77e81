// The own key pair for commands that need it: created on first use, the store saved
// after every use (whether or not the identity was new). The pair is read from the keystore
// once per run (PeerState::own_key).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "yol/app/state.hpp"
#include "yol/base/error_code.hpp"
#include "yol/identity/identity.hpp"

namespace yol::app {

// Takes the lock and runs ensure_identity with `name` and `device`, releases it; takes the
// lock again and saves. Errors: the broken lock (BrokenLock), the identity's display text
// ("internal bug: ...") with its code, or the save error's display text with its code.
yol::Result<yol::KeyPair, yol::Error> ensure_own_identity(PeerState& peers, std::string_view name = {},
                                                          std::string_view device = {});

// ensure_own_identity for callers that report the text only.
yol::Result<yol::KeyPair, std::string> ensure_identity_and_save(PeerState& peers, std::string_view name = {},
                                                                std::string_view device = {});

// The own key pair as stored, nothing created or saved: nullopt with no identity. Errors: the
// broken lock, or the identity's (its secret in neither the file nor the keystore).
yol::Result<std::optional<yol::KeyPair>, yol::Error> stored_key_pair(PeerState& peers);

}  // namespace yol::app

// The own key pair for commands that need it: created on first use, the store saved
// after every use (whether or not the identity was new).
#pragma once

#include <string>
#include <string_view>

#include "yol/app/state.hpp"
#include "yol/identity/identity.hpp"

namespace yol::app {

// Takes the lock and runs ensure_identity with `name` and `device`, releases it; takes the
// lock again and saves. Errors: the broken-lock text, the identity's display text
// ("internal bug: ..."), or the save error's display text.
yol::Result<yol::KeyPair, std::string> ensure_identity_and_save(PeerState& peers, std::string_view name = {},
                                                                       std::string_view device = {});

}  // namespace yol::app

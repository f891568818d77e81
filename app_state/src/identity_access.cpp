#include "yol/app/identity_access.hpp"

namespace yol::app {

yol::Result<yol::KeyPair, std::string> ensure_identity_and_save(PeerState& peers, std::string_view name,
                                                                       std::string_view device) {
    // Generation happens under the lock so that racing callers create one identity.
    auto ensured = peers.store.with([&](yol::stores::PeerStore& s) {
        return yol::identity::ensure_identity(s.own_identity, name, device, *peers.keystore);
    });
    if (!ensured) return yol::unexpected(std::move(ensured).error());
    if (!*ensured) return yol::unexpected(ensured->error().text());
    yol::KeyPair kp = ensured->value();
    if (auto saved = save_peer_store(peers); !saved) return yol::unexpected(std::move(saved).error());
    return kp;
}

}  // namespace yol::app

/*
 * Obtains this installation's key pair inside the peer store's lock and saves the store before
 * handing the pair out, so a failed save yields an error and no key.
 */
#include "commands/identity_access.hpp"

namespace yol::app {

pairing::Result<pairing::KeyPair, std::string> ensure_identity_and_save(PeerState& peers, std::string_view name,
                                                                       std::string_view device) {
    // Generation happens under the lock so that racing callers create one identity.
    auto ensured = peers.store.with([&](pairing::PeerStore& s) {
        return pairing::ensure_identity(s.own_identity, name, device, *peers.keystore);
    });
    // The outer result covers access to the store, the inner one ensure_identity itself; both must
    // hold before value() is read.
    if (!ensured) return pairing::unexpected(std::move(ensured).error());
    if (!*ensured) return pairing::unexpected(ensured->error().text());
    pairing::KeyPair kp = ensured->value();
    if (auto saved = save_peer_store(peers); !saved) return pairing::unexpected(std::move(saved).error());
    return kp;
}

}  // namespace yol::app

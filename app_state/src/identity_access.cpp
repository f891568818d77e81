/*
 * Hands out the device's own key pair, either creating an identity when the store has none or
 * reporting that none is stored. Both routes hold the store's lock just long enough to create or
 * copy the identity; the pair of a stored one then comes from the own-key cache with that lock
 * released, so a slow keystore read does not block other users of the store. A newly created pair
 * goes straight into the cache.
 */
#include "yol/app/identity_access.hpp"

#include <utility>

namespace yol::app {

namespace {

yol::Error error_of(const yol::PairingError& e) { return yol::make_error(e.code(), e.text()); }

// The pair of an identity already stored, from the cache or its one keystore read.
yol::Result<yol::KeyPair, yol::Error> key_pair_of(PeerState& peers, const yol::stores::OwnIdentity& identity) {
    // The cache matches on the public text, so a changed identity is decoded afresh, and a failed
    // decode is not kept, so the next call tries again.
    return peers.own_key.get(identity.public_key, [&]() -> yol::Result<yol::KeyPair, yol::Error> {
        auto kp = yol::identity::decode_identity(identity, *peers.keystore);
        if (!kp) return yol::unexpected(error_of(kp.error()));
        return std::move(*kp);
    });
}

}  // namespace

yol::Result<yol::KeyPair, yol::Error> ensure_own_identity(PeerState& peers, std::string_view name,
                                                          std::string_view device) {
    // Generation happens under the lock so that racing callers create one identity.
    using Made = yol::Result<std::optional<yol::KeyPair>, yol::PairingError>;
    // Filled only when an identity was already stored; `made` then holds an empty optional, which
    // makes the dereference further down valid.
    std::optional<yol::stores::OwnIdentity> existing;
    auto made = peers.store.try_with([&](yol::stores::PeerStore& s) -> Made {
        if (s.own_identity) {
            existing = s.own_identity;
            return std::optional<yol::KeyPair>();
        }
        auto created = yol::identity::ensure_identity(s.own_identity, name, device, *peers.keystore);
        if (!created) return yol::unexpected(std::move(created).error());
        // This takes the cache's mutex inside the store's lock, so a cache load must never take
        // the store's lock, or the two could deadlock.
        peers.own_key.put(s.own_identity->public_key, *created);
        return std::optional<yol::KeyPair>(std::move(*created));
    });
    if (!made) return yol::unexpected(std::move(made).error());
    if (!*made) return yol::unexpected(error_of(made->error()));

    yol::KeyPair kp;
    if (made->value()) {
        kp = *made->value();
    } else {
        auto held = key_pair_of(peers, *existing);
        if (!held) return yol::unexpected(std::move(held).error());
        kp = *held;
    }
    // Saving an existing identity too retries an earlier failed save, which left it in memory
    // only.
    auto saved = peers.store.try_with([&](yol::stores::PeerStore& s) { return write_peer_store(peers, s); });
    if (!saved) return yol::unexpected(std::move(saved).error());
    if (!*saved) return yol::unexpected(error_of(saved->error()));
    return kp;
}

yol::Result<yol::KeyPair, std::string> ensure_identity_and_save(PeerState& peers, std::string_view name,
                                                                std::string_view device) {
    auto kp = ensure_own_identity(peers, name, device);
    if (!kp) return yol::unexpected(std::move(kp).error().text);
    return std::move(*kp);
}

yol::Result<std::optional<yol::KeyPair>, yol::Error> stored_key_pair(PeerState& peers) {
    auto identity = peers.store.try_with([](yol::stores::PeerStore& s) { return s.own_identity; });
    if (!identity) return yol::unexpected(std::move(identity).error());
    if (!*identity) return std::optional<yol::KeyPair>();
    auto kp = key_pair_of(peers, **identity);
    if (!kp) return yol::unexpected(std::move(kp).error());
    return std::optional<yol::KeyPair>(std::move(*kp));
}

}  // namespace yol::app

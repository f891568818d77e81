/*
 * Creates this device's X25519 key pair once and recovers it on later calls. ensure_identity
 * decodes a filled slot; for an empty one it generates a pair, offers the secret to the keystore
 * and fills the slot with the record. The secret is written into the record as base64url only when
 * the keystore refuses it. An empty secret field is therefore the sign by which decode_identity
 * knows to ask the keystore.
 */
#include "yol/identity/identity.hpp"

#include <sodium.h>

#include "yol/base/encoding.hpp"

namespace yol::identity {

Result<Key32, std::string> NoKeystore::load_secret(const stores::OwnIdentity&) {
    return unexpected(std::string(kNoKeystoreText));
}

namespace {

// The X25519 key generator of the Noise suites: 32 random bytes, public = scalar * 9.
// The secret is kept unclamped; clamping belongs to X25519 itself.
Result<KeyPair, PairingError> generate_key_pair() {
    // sodium_init gives 0 the first time and 1 when already initialised, so only a negative value
    // is a failure. It has to run before the random bytes are drawn.
    if (sodium_init() < 0) return unexpected(PairingError::internal("key generation failed: libsodium unavailable"));
    KeyPair kp;
    randombytes_buf(kp.secret_key.data(), kp.secret_key.size());
    if (crypto_scalarmult_base(kp.public_key.data(), kp.secret_key.data()) != 0)
        return unexpected(PairingError::internal("key generation failed: degenerate public key"));
    return kp;
}

}  // namespace

Result<KeyPair, PairingError> ensure_identity(std::optional<stores::OwnIdentity>& slot, std::string_view name,
                                              std::string_view device, Keystore& keystore) {
    // An existing identity is never replaced: if it cannot be decoded, the error is returned and
    // the slot stays as it was.
    if (slot) return decode_identity(*slot, keystore);

    auto generated = generate_key_pair();
    if (!generated) return unexpected(std::move(generated).error());
    KeyPair kp = std::move(generated).value();

    stores::OwnIdentity id;
    id.public_key = base64url_encode(kp.public_key);
    id.name = std::string(name);
    id.device = std::string(device);
    id.created_at = now_iso();
    // The record's public key must be set by now, since a keystore may name its entry after it.
    if (!keystore.store_secret(id, kp.secret_key)) id.secret = base64url_encode(kp.secret_key);
    // The slot is filled last, so a failed generation leaves it empty and the next call can try
    // again.
    slot = std::move(id);
    return kp;
}

Result<KeyPair, PairingError> decode_identity(const stores::OwnIdentity& identity, Keystore& keystore) {
    KeyPair kp;
    auto pub = base64url_decode(identity.public_key);
    if (!pub) return unexpected(PairingError::internal("own_identity.public base64: " + pub.error(), ErrorCode::Damaged));
    // Checked before the copy, which would otherwise write past the 32-byte array or leave part of
    // it zero.
    if (pub->size() != kKeyLen)
        return unexpected(PairingError::internal("own_identity.public wrong length: " + std::to_string(pub->size()), ErrorCode::Damaged));
    std::copy(pub->begin(), pub->end(), kp.public_key.begin());

    if (identity.secret.empty()) {
        auto loaded = keystore.load_secret(identity);
        // The keystore's own reason is not passed on.
        if (!loaded) return unexpected(PairingError::internal("own_identity has no secret (file empty, keystore also empty)", ErrorCode::Damaged));
        kp.secret_key = *loaded;
        // The pair holds its own copy by now, so the one inside the Result is wiped.
        sodium_memzero(loaded->data(), loaded->size());
        return kp;
    }

    auto sec = base64url_decode(identity.secret);
    if (!sec) return unexpected(PairingError::internal("own_identity.secret base64: " + sec.error(), ErrorCode::Damaged));
    // The length is saved so that the decoded bytes can be wiped before a wrong length is
    // reported.
    const std::size_t len = sec->size();
    if (len == kKeyLen) std::copy(sec->begin(), sec->end(), kp.secret_key.begin());
    sodium_memzero(sec->data(), sec->size());
    if (len != kKeyLen)
        return unexpected(PairingError::internal("own_identity.secret wrong length: " + std::to_string(len), ErrorCode::Damaged));
    return kp;
}

}  // namespace yol::identity

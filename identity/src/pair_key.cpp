/*
 * Derives one symmetric key from a key pair and a peer's public key, so that both ends reach the
 * same 32 bytes. The X25519 result is hashed with a label and both public keys in sorted order.
 * Intermediate secrets are wiped along the way, and PairKey wipes its own bytes when destroyed.
 */
#include "yol/identity/pair_key.hpp"

#include <sodium.h>

#include <algorithm>

namespace yol::identity {

PairKey::~PairKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::optional<PairKey> derive_pair_key(const KeyPair& own, const Key32& peer_public) {
    std::array<std::uint8_t, crypto_scalarmult_BYTES> shared{};
    // libsodium refuses an all-zero result; checked again so no build can let one through.
    if (crypto_scalarmult(shared.data(), own.secret_key.data(), peer_public.data()) != 0 ||
        sodium_is_zero(shared.data(), shared.size())) {
        sodium_memzero(shared.data(), shared.size());
        return std::nullopt;
    }
    // Sorting by bytes makes the order independent of who computes it. If our key starts with 0x05
    // and the peer's with 0x9a, low is ours; on the peer's side own_first is false and low is
    // again the 0x05 key.
    const bool own_first = std::lexicographical_compare(own.public_key.begin(), own.public_key.end(),
                                                        peer_public.begin(), peer_public.end());
    const Key32& low = own_first ? own.public_key : peer_public;
    const Key32& high = own_first ? peer_public : own.public_key;

    std::array<std::uint8_t, kKeyLen> out{};
    crypto_generichash_state state;
    // The output length is mixed into BLAKE2b's starting state, so it must match the length given
    // to the final call.
    crypto_generichash_init(&state, nullptr, 0, out.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kPairKeyLabel.data()), kPairKeyLabel.size());
    crypto_generichash_update(&state, shared.data(), shared.size());
    crypto_generichash_update(&state, low.data(), low.size());
    crypto_generichash_update(&state, high.data(), high.size());
    crypto_generichash_final(&state, out.data(), out.size());
    sodium_memzero(shared.data(), shared.size());
    sodium_memzero(&state, sizeof state);
    PairKey key(out);
    sodium_memzero(out.data(), out.size());
    return key;
}

}  // namespace yol::identity

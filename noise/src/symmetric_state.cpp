/*
 * Keeps the running state of a Noise handshake: h_, a hash over the data exchanged so far, and
 * ck_, a chaining key that absorbs each shared secret. mix_hash and mix_key advance these two,
 * while the encrypt and decrypt calls use h_ as associated data and then mix the ciphertext into
 * it. split turns the final ck_ into the two transport ciphers. Two peers stay in step only if
 * they make matching calls in the same order.
 */
#include "yol/noise/symmetric_state.hpp"

#include <cstring>

#include <sodium.h>

namespace yol::noise {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace

NoiseHash hmac_blake2b(ByteSpan key, ByteSpan data) {
    std::array<std::uint8_t, kNoiseBlockLen> block{};
    // HMAC works on a key of exactly one block: a longer one is replaced by its hash, a shorter
    // one keeps the zeros behind it.
    if (key.size() > kNoiseBlockLen) {
        crypto_generichash(block.data(), kNoiseHashLen, key.data(), key.size(), nullptr, 0);
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, kNoiseBlockLen> pad{};
    NoiseHash inner{};
    NoiseHash out{};
    crypto_generichash_state st;

    for (std::size_t i = 0; i < kNoiseBlockLen; ++i) pad[i] = block[i] ^ 0x36;
    crypto_generichash_init(&st, nullptr, 0, kNoiseHashLen);
    crypto_generichash_update(&st, pad.data(), pad.size());
    crypto_generichash_update(&st, data.data(), data.size());
    crypto_generichash_final(&st, inner.data(), inner.size());

    for (std::size_t i = 0; i < kNoiseBlockLen; ++i) pad[i] = block[i] ^ 0x5c;
    crypto_generichash_init(&st, nullptr, 0, kNoiseHashLen);
    crypto_generichash_update(&st, pad.data(), pad.size());
    crypto_generichash_update(&st, inner.data(), inner.size());
    crypto_generichash_final(&st, out.data(), out.size());

    sodium_memzero(block.data(), block.size());
    sodium_memzero(pad.data(), pad.size());
    sodium_memzero(inner.data(), inner.size());
    sodium_memzero(&st, sizeof st);
    return out;
}

// Expands one secret into two outputs: temp = HMAC(chaining_key, ikm), out[0] = HMAC(temp, 0x01)
// and out[1] = HMAC(temp, out[0] followed by 0x02).
std::array<NoiseHash, 2> hkdf2(ByteSpan chaining_key, ByteSpan ikm) {
    NoiseHash temp = hmac_blake2b(chaining_key, ikm);
    const std::uint8_t one = 0x01;
    std::array<NoiseHash, 2> out{};
    out[0] = hmac_blake2b(temp, ByteSpan(&one, 1));
    std::array<std::uint8_t, kNoiseHashLen + 1> second_in{};
    std::memcpy(second_in.data(), out[0].data(), kNoiseHashLen);
    second_in[kNoiseHashLen] = 0x02;
    out[1] = hmac_blake2b(temp, second_in);
    sodium_memzero(temp.data(), temp.size());
    sodium_memzero(second_in.data(), second_in.size());
    return out;
}

SymmetricState::SymmetricState(std::string_view protocol_name) {
    // A name that fits into the hash is used as it is; a longer one is hashed down to size.
    if (protocol_name.size() <= kNoiseHashLen) {
        std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
    } else {
        crypto_generichash(h_.data(), h_.size(), reinterpret_cast<const unsigned char*>(protocol_name.data()),
                           protocol_name.size(), nullptr, 0);
    }
    ck_ = h_;
}

SymmetricState::~SymmetricState() {
    sodium_memzero(ck_.data(), ck_.size());
    sodium_memzero(h_.data(), h_.size());
}

void SymmetricState::mix_key(ByteSpan ikm) {
    auto [ck, temp_k] = hkdf2(ck_, ikm);
    ck_ = ck;
    // Only the first kNoiseKeyLen bytes of the second output become the key. Setting it also
    // restarts the cipher's nonce at 0.
    cipher_.initialize_key(std::span<const std::uint8_t, kNoiseKeyLen>(temp_k.data(), kNoiseKeyLen));
    sodium_memzero(ck.data(), ck.size());
    sodium_memzero(temp_k.data(), temp_k.size());
}

void SymmetricState::mix_hash(ByteSpan data) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, kNoiseHashLen);
    crypto_generichash_update(&st, h_.data(), h_.size());
    crypto_generichash_update(&st, data.data(), data.size());
    crypto_generichash_final(&st, h_.data(), h_.size());
}

Result<Bytes, std::string> SymmetricState::encrypt_and_hash(ByteSpan plaintext) {
    auto ct = cipher_.encrypt_with_ad(h_, plaintext);
    if (ct) mix_hash(*ct);
    return ct;
}

Result<Bytes, std::string> SymmetricState::decrypt_and_hash(ByteSpan ciphertext) {
    auto pt = cipher_.decrypt_with_ad(h_, ciphertext);
    // The ciphertext goes into the hash, as on the sending side, and only after it was opened
    // against the old h_.
    if (pt) mix_hash(ciphertext);
    return pt;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
    // With empty input the outputs depend on ck_ alone, so both peers get the same k1 and k2 in
    // the same order.
    auto [k1, k2] = hkdf2(ck_, {});
    std::pair<CipherState, CipherState> out;
    out.first.initialize_key(std::span<const std::uint8_t, kNoiseKeyLen>(k1.data(), kNoiseKeyLen));
    out.second.initialize_key(std::span<const std::uint8_t, kNoiseKeyLen>(k2.data(), kNoiseKeyLen));
    sodium_memzero(k1.data(), k1.size());
    sodium_memzero(k2.data(), k2.size());
    return out;
}

}  // namespace yol::noise

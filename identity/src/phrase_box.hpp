// The construction shared by the seal and the identity backup: a key hashed from a label
// and a phrase, XChaCha20-Poly1305 with a fresh 24-byte nonce and a fixed associated data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace yol::identity::detail {

inline constexpr std::size_t kBoxNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
inline constexpr std::size_t kBoxTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;        // 16

// 32 key bytes that are wiped when they go out of scope.
struct BoxKey {
    std::array<std::uint8_t, 32> bytes{};
    BoxKey() = default;
    BoxKey(const BoxKey&) = delete;
    BoxKey& operator=(const BoxKey&) = delete;
    ~BoxKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// BLAKE2b-256, unkeyed, over label || phrase.
inline void derive_box_key(std::string_view label, std::string_view phrase, BoxKey& out) {
    crypto_generichash_blake2b_state st;
    crypto_generichash_blake2b_init(&st, nullptr, 0, out.bytes.size());
    crypto_generichash_blake2b_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    crypto_generichash_blake2b_update(&st, reinterpret_cast<const unsigned char*>(phrase.data()), phrase.size());
    crypto_generichash_blake2b_final(&st, out.bytes.data(), out.bytes.size());
    sodium_memzero(&st, sizeof st);
}

struct Boxed {
    std::array<std::uint8_t, kBoxNonceLen> nonce;
    std::vector<std::uint8_t> ciphertext;  // encrypted text followed by the tag
};

// Encrypts under a fresh random nonce.
inline Boxed box_seal(const BoxKey& key, std::string_view plain, std::string_view ad) {
    Boxed out;
    randombytes_buf(out.nonce.data(), out.nonce.size());
    out.ciphertext.resize(plain.size() + kBoxTagLen);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.ciphertext.data(), &clen,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                               out.nonce.data(), key.bytes.data());
    out.ciphertext.resize(clen);
    return out;
}

// nullopt when the text is shorter than a tag or does not authenticate.
inline std::optional<std::string> box_open(const BoxKey& key, const std::vector<std::uint8_t>& nonce,
                                           const std::vector<std::uint8_t>& ciphertext, std::string_view ad) {
    if (nonce.size() != kBoxNonceLen || ciphertext.size() < kBoxTagLen) return std::nullopt;
    std::string plain(ciphertext.size() - kBoxTagLen, '\0');
    unsigned long long plen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                   ciphertext.data(), ciphertext.size(),
                                                   reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                   nonce.data(), key.bytes.data()) != 0)
        return std::nullopt;
    plain.resize(plen);
    return plain;
}

}  // namespace yol::identity::detail

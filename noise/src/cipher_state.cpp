/*
 * Encrypts and decrypts byte buffers with ChaCha20-Poly1305 under one key, with a message counter
 * that supplies the nonce. The _with_ad functions copy their input and hand the copy to the
 * in-place ones, which do the work. Until initialize_key has run, data passes through unchanged
 * and the calls still succeed. Both ends must process messages in the same order, because the
 * counter is not sent along with the data.
 */
#include "yol/noise/cipher_state.hpp"

#include <cstring>
#include <limits>

#include <sodium.h>

namespace yol::noise {

namespace noise_reason {
std::string state(std::string_view what) { return "state error: " + std::string(what); }
std::string prerequisite(std::string_view what) { return "prerequisite error: " + std::string(what); }
std::string initialization(std::string_view what) { return "initialization error: " + std::string(what); }
std::string pattern(std::string_view what) { return "pattern error: " + std::string(what); }
}  // namespace noise_reason

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint64_t kReservedNonce = std::numeric_limits<std::uint64_t>::max();

// ChaChaPoly nonce: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce_bytes(std::uint64_t n) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> out{};
    // For n = 0x0102 this sets out[4] = 0x02 and out[5] = 0x01, and the other bytes stay zero.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

}  // namespace

CipherState::~CipherState() { sodium_memzero(k_.data(), k_.size()); }

void CipherState::initialize_key(std::span<const std::uint8_t, kNoiseKeyLen> key) {
    std::memcpy(k_.data(), key.data(), kNoiseKeyLen);
    has_key_ = true;
    // The counter can restart because a nonce has to be unique per key only; setting the same key
    // again would repeat nonces.
    n_ = 0;
}

Result<void, std::string> CipherState::encrypt_in_place(ByteSpan ad, Bytes& buffer) {
    if (!has_key_) return {};
    // Stopping here keeps ++n_ from wrapping to 0 and reusing a nonce under the same key.
    if (n_ == kReservedNonce) return unexpected(noise_reason::state("Exhausted"));
    // The old size is the plaintext length; the resize then makes room for the tag that libsodium
    // writes behind the ciphertext.
    const std::size_t len = buffer.size();
    buffer.resize(len + kTagLen);
    unsigned long long out_len = 0;
    const auto nonce = nonce_bytes(n_);
    crypto_aead_chacha20poly1305_ietf_encrypt(buffer.data(), &out_len, buffer.data(), len, ad.data(), ad.size(),
                                              nullptr, nonce.data(), k_.data());
    ++n_;
    return {};
}

Result<void, std::string> CipherState::decrypt_in_place(ByteSpan ad, Bytes& buffer) {
    if (!has_key_) return {};
    if (n_ == kReservedNonce) return unexpected(noise_reason::state("Exhausted"));
    if (buffer.size() < kTagLen) return unexpected(std::string(noise_reason::kInput));
    unsigned long long out_len = 0;
    const auto nonce = nonce_bytes(n_);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(buffer.data(), &out_len, nullptr, buffer.data(), buffer.size(),
                                                  ad.data(), ad.size(), nonce.data(), k_.data()) != 0) {
        // n_ stays as it was, so a rejected message does not use up the nonce that the next
        // genuine one needs.
        return unexpected(std::string(noise_reason::kDecrypt));
    }
    buffer.resize(buffer.size() - kTagLen);
    ++n_;
    return {};
}

Result<Bytes, std::string> CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext) {
    Bytes out;
    out.reserve(plaintext.size() + kTagLen);
    out.assign(plaintext.begin(), plaintext.end());
    auto done = encrypt_in_place(ad, out);
    if (!done) return unexpected(std::move(done).error());
    return out;
}

Result<Bytes, std::string> CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext) {
    Bytes out(ciphertext.begin(), ciphertext.end());
    auto done = decrypt_in_place(ad, out);
    if (!done) return unexpected(std::move(done).error());
    return out;
}

}  // namespace yol::noise

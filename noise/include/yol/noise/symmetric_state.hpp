// The Noise SymmetricState (ck, h and the handshake's cipher) and the HMAC/HKDF under it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yol/base/result.hpp"
#include "yol/noise/cipher_state.hpp"
#include "yol/noise/limits.hpp"

namespace yol::noise {

using NoiseHash = std::array<std::uint8_t, kNoiseHashLen>;

// HMAC-BLAKE2b and the two- or three-output HKDF built on it.
NoiseHash hmac_blake2b(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
std::array<NoiseHash, 2> hkdf2(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm);

class SymmetricState {
public:
    explicit SymmetricState(std::string_view protocol_name);
    ~SymmetricState();

    void mix_key(std::span<const std::uint8_t> ikm);
    void mix_hash(std::span<const std::uint8_t> data);
    Result<std::vector<std::uint8_t>, std::string> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
    Result<std::vector<std::uint8_t>, std::string> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
    // First the initiator's sending state, then the responder's.
    std::pair<CipherState, CipherState> split() const;

    bool has_key() const { return cipher_.has_key(); }
    const NoiseHash& handshake_hash() const { return h_; }

private:
    NoiseHash ck_{};
    NoiseHash h_{};
    CipherState cipher_;
};

}  // namespace yol::noise

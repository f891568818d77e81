// The two cipher states a finished handshake turns into.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "yol/base/error.hpp"
#include "yol/base/result.hpp"
#include "yol/noise/cipher_state.hpp"

namespace yol::noise {

// Encryption failures are Handshake errors, decryption failures Decrypt errors, both carrying
// the Noise reason.
class TransportState {
public:
    TransportState(CipherState send, CipherState recv) : send_(std::move(send)), recv_(std::move(recv)) {}

    Result<std::vector<std::uint8_t>, PairingError> encrypt(std::span<const std::uint8_t> plaintext);
    Result<std::vector<std::uint8_t>, PairingError> decrypt(std::span<const std::uint8_t> ciphertext);
    // In place: plaintext in, ciphertext out (and back).
    Result<void, PairingError> encrypt_in_place(std::vector<std::uint8_t>& buffer);
    Result<void, PairingError> decrypt_in_place(std::vector<std::uint8_t>& buffer);

    CipherState& sending() { return send_; }
    CipherState& receiving() { return recv_; }

private:
    CipherState send_;
    CipherState recv_;
};

}  // namespace yol::noise

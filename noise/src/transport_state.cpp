/*
 * Protects messages once the handshake is done, with one cipher for sending and another for
 * receiving. The copying calls go through the in-place ones, which check the frame limit first and
 * pass no associated data. Each cipher counts its own messages, so frames must be decrypted in the
 * order in which they were encrypted.
 */
#include "yol/noise/transport_state.hpp"

namespace yol::noise {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace

Result<void, PairingError> TransportState::encrypt_in_place(Bytes& buffer) {
    // Checking first means that a message that is too long does not use up a nonce.
    if (buffer.size() + kTagLen > kMaxFrame) {
        return unexpected(PairingError::handshake(std::string(noise_reason::kInput)));
    }
    auto done = send_.encrypt_in_place({}, buffer);
    if (!done) return unexpected(PairingError::handshake(std::move(done).error()));
    return {};
}

Result<void, PairingError> TransportState::decrypt_in_place(Bytes& buffer) {
    if (buffer.size() > kMaxFrame) {
        return unexpected(PairingError::decrypt(std::string(noise_reason::kInput)));
    }
    auto done = recv_.decrypt_in_place({}, buffer);
    if (!done) return unexpected(PairingError::decrypt(std::move(done).error()));
    return {};
}

Result<Bytes, PairingError> TransportState::encrypt(ByteSpan plaintext) {
    Bytes out;
    out.reserve(plaintext.size() + kTagLen);
    out.assign(plaintext.begin(), plaintext.end());
    auto done = encrypt_in_place(out);
    if (!done) return unexpected(std::move(done).error());
    return out;
}

Result<Bytes, PairingError> TransportState::decrypt(ByteSpan ciphertext) {
    Bytes out(ciphertext.begin(), ciphertext.end());
    auto done = decrypt_in_place(out);
    if (!done) return unexpected(std::move(done).error());
    return out;
}

}  // namespace yol::noise

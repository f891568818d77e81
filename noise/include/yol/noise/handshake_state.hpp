// The folder's core: Noise_XK_25519_ChaChaPoly_BLAKE2b without any I/O. The handshake state
// (token by token over byte buffers) consumes itself into a transport state; channel.hpp
// puts both on a socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yol/base/error.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/noise/symmetric_state.hpp"
#include "yol/noise/transport_state.hpp"

namespace yol::noise {

// Checks that `name` is the one protocol this library speaks; the error is a
// "pattern error: ..." reason naming the unsupported part.
Result<void, std::string> check_protocol_name(std::string_view name);

// One side of an XK handshake (pre-message "<- s"; then "-> e, es", "<- e, ee", "-> s, se").
// Every failure is a Handshake error and closes the state: each later call fails too.
class HandshakeState {
public:
    enum class Role { Initiator, Responder };

    HandshakeState(HandshakeState&&) noexcept = default;
    HandshakeState& operator=(HandshakeState&&) noexcept = default;
    ~HandshakeState();

    // Produces the next message carrying `payload`; only on this side's turn.
    Result<std::vector<std::uint8_t>, PairingError> write_message(std::span<const std::uint8_t> payload);
    // Consumes the peer's next message and returns its payload.
    Result<std::vector<std::uint8_t>, PairingError> read_message(std::span<const std::uint8_t> message);

    Role role() const { return role_; }
    bool is_finished() const { return step_ == 3 && !failed_; }
    bool is_my_turn() const;
    // The peer's static key once known (the initiator knows it from the start), else empty.
    std::span<const std::uint8_t> remote_static() const;
    const Key32& local_static_public() const { return s_.public_key; }
    const NoiseHash& handshake_hash() const { return symmetric_.handshake_hash(); }

    // Consumes the finished handshake; the initiator sends with the first split state.
    Result<TransportState, PairingError> into_transport() &&;

    // Tests only: the ephemeral secret to use instead of a random one, so published
    // vectors can be checked byte for byte. Must be called before this side sends "e".
    void fix_ephemeral_for_testing(const Key32& secret) { fixed_e_ = secret; }

private:
    friend Result<HandshakeState, PairingError> build_initiator(const KeyPair&, std::span<const std::uint8_t>,
                                                                std::span<const std::uint8_t>);
    friend Result<HandshakeState, PairingError> build_responder(const KeyPair&, std::span<const std::uint8_t>);

    HandshakeState(Role role, const Key32& static_secret, std::span<const std::uint8_t> prologue);

    PairingError fail(std::string reason);
    void generate_ephemeral();

    Role role_;
    SymmetricState symmetric_;
    KeyPair s_;
    KeyPair e_;
    Key32 rs_{};
    Key32 re_{};
    bool has_rs_ = false;
    std::optional<Key32> fixed_e_;
    int step_ = 0;  // messages done
    bool failed_ = false;
};

// The initiator side: the own static key pair (its public half is recomputed from the secret)
// and the responder's static public key, which must be 32 bytes.
Result<HandshakeState, PairingError> build_initiator(const KeyPair& own, std::span<const std::uint8_t> responder_static,
                                                     std::span<const std::uint8_t> prologue = {});
Result<HandshakeState, PairingError> build_responder(const KeyPair& own, std::span<const std::uint8_t> prologue = {});

}  // namespace yol::noise

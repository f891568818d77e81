// Noise_XK_25519_ChaChaPoly_BLAKE2b without any I/O: the cipher, symmetric and handshake
// states of the Noise framework over byte buffers, and the transport state the handshake
// turns into. channel.hpp puts them on a socket.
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

namespace yol::noise {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XK_25519_ChaChaPoly_BLAKE2b";
inline constexpr std::size_t kNoiseHashLen = 64;   // BLAKE2b-512
inline constexpr std::size_t kNoiseBlockLen = 128;  // BLAKE2b block, for HMAC
inline constexpr std::size_t kNoiseDhLen = 32;      // X25519
inline constexpr std::size_t kNoiseKeyLen = 32;     // ChaCha20-Poly1305
inline constexpr std::size_t kNoiseTagLen = 16;
inline constexpr std::size_t kNoiseMaxMessage = 65535;

// Reasons the Noise layer reports; they follow "Noise handshake failed: " or
// "transport message decrypt failed: ".
namespace noise_reason {
inline constexpr std::string_view kDecrypt = "decrypt error";
inline constexpr std::string_view kInput = "input error";
inline constexpr std::string_view kDh = "diffie-hellman error";
std::string state(std::string_view what);         // "state error: {what}"
std::string prerequisite(std::string_view what);  // "prerequisite error: {what}"
std::string initialization(std::string_view what);
std::string pattern(std::string_view what);
}  // namespace noise_reason

using NoiseHash = std::array<std::uint8_t, kNoiseHashLen>;

// Checks that `name` is the one protocol this library speaks; the error is a
// "pattern error: ..." reason naming the unsupported part.
Result<void, std::string> check_protocol_name(std::string_view name);

// HMAC-BLAKE2b and the two- or three-output HKDF built on it.
NoiseHash hmac_blake2b(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
std::array<NoiseHash, 2> hkdf2(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm);

// k and n. The nonce 2^64-1 is reserved: a state that reaches it refuses to encrypt or
// decrypt. A failed decryption leaves the nonce where it was. Errors are reason texts.
class CipherState {
public:
    CipherState() = default;
    CipherState(const CipherState&) = default;
    CipherState& operator=(const CipherState&) = default;
    ~CipherState();

    void initialize_key(std::span<const std::uint8_t, kNoiseKeyLen> key);
    bool has_key() const { return has_key_; }
    void set_nonce(std::uint64_t n) { n_ = n; }
    std::uint64_t nonce() const { return n_; }

    // Without a key both return their input unchanged.
    Result<std::vector<std::uint8_t>, std::string> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                   std::span<const std::uint8_t> plaintext);
    Result<std::vector<std::uint8_t>, std::string> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                   std::span<const std::uint8_t> ciphertext);
    // The same in place, for bulk data: the buffer grows by the tag, or loses it. On failure
    // the buffer's content is unspecified.
    Result<void, std::string> encrypt_in_place(std::span<const std::uint8_t> ad, std::vector<std::uint8_t>& buffer);
    Result<void, std::string> decrypt_in_place(std::span<const std::uint8_t> ad, std::vector<std::uint8_t>& buffer);

private:
    std::array<std::uint8_t, kNoiseKeyLen> k_{};
    bool has_key_ = false;
    std::uint64_t n_ = 0;
};

// ck, h and the handshake's cipher state.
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

// The two cipher states after the handshake. Encryption failures are Handshake errors,
// decryption failures Decrypt errors, both carrying the Noise reason.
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

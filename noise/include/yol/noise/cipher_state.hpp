// The Noise CipherState (k, n) and the reason texts the Noise layer reports.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yol/base/result.hpp"
#include "yol/noise/limits.hpp"

namespace yol::noise {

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

}  // namespace yol::noise

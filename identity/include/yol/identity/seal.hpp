// A second lock around a vault envelope about to travel: the whole text encrypted once
// more under a separate seal phrase. The inner text is never parsed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "yol/base/error.hpp"
#include "yol/base/result.hpp"

namespace yol::identity {

inline constexpr std::string_view kSealSchema = "YOL-SEAL-V1";  // also the associated data
inline constexpr std::string_view kSealKeyLabel = "YOL-SEAL-V1-KEY-DERIVATION:";

// BLAKE2b-256 of the label followed by the phrase's bytes. The caller wipes the key.
std::array<std::uint8_t, 32> derive_seal_key(std::string_view phrase);

// {"ciphertext":"…","nonce":"…","schema":"YOL-SEAL-V1"}; errors are Internal.
Result<std::string, PairingError> seal_vault(std::string_view inner, std::string_view phrase);
Result<std::string, PairingError> unseal_vault(std::string_view sealed, std::string_view phrase);
// True exactly for a JSON object whose `schema` is the seal tag; never fails.
bool is_sealed(std::string_view text);

}  // namespace yol::identity

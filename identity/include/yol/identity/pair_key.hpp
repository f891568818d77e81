// The key two paired devices share without ever sending it: X25519 of one's static secret and
// the other's static public key, hashed with both public keys in a fixed order, so each side
// computes the same 32 bytes and nobody else (a relay included) can.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "yol/base/keys.hpp"

namespace yol::identity {

// Hashed in front of the shared secret, so this key is used for nothing else.
inline constexpr std::string_view kPairKeyLabel = "yol pair key v1";

// 32 secret bytes, wiped when the value goes.
class PairKey {
public:
    explicit PairKey(const std::array<std::uint8_t, kKeyLen>& bytes) : bytes_(bytes) {}
    PairKey(const PairKey&) = default;
    PairKey& operator=(const PairKey&) = default;
    ~PairKey();
    const std::array<std::uint8_t, kKeyLen>& bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, kKeyLen> bytes_;
};

// BLAKE2b-256 (unkeyed) of label || X25519(own secret, peer public) || the smaller public key ||
// the larger (byte order). nullopt when the shared secret is all zeros: the peer key is of low
// order and anyone could compute the result.
std::optional<PairKey> derive_pair_key(const KeyPair& own, const Key32& peer_public);

}  // namespace yol::identity

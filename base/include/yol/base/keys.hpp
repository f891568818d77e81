// X25519 keys as fixed-size values: the identity, the Noise channel and the relay all speak them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace yol {

inline constexpr std::size_t kKeyLen = 32;
using Key32 = std::array<std::uint8_t, kKeyLen>;

// Public key first; the secret half is wiped when the pair goes away.
struct KeyPair {
    Key32 public_key{};
    Key32 secret_key{};

    KeyPair() = default;
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
    ~KeyPair();
};

}  // namespace yol

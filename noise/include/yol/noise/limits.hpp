// Every size and limit of the secure channel, once: the Noise suite's lengths, frames, transport
// messages, fragments, and the time limits of each step. The relay's replies obey the same table.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace yol::noise {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XK_25519_ChaChaPoly_BLAKE2b";
inline constexpr std::size_t kNoiseHashLen = 64;   // BLAKE2b-512
inline constexpr std::size_t kNoiseBlockLen = 128;  // BLAKE2b block, for HMAC
inline constexpr std::size_t kNoiseDhLen = 32;      // X25519
inline constexpr std::size_t kNoiseKeyLen = 32;     // ChaCha20-Poly1305

// One Noise message, and so one frame on the wire (2-byte length prefix).
inline constexpr std::size_t kMaxFrame = 65535;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxTransportPlaintext = kMaxFrame - kTagLen;  // 65519
// A fragment carries total length and index, 4 bytes each, before its chunk.
inline constexpr std::size_t kFragmentHeader = 8;
inline constexpr std::size_t kMaxChunk = kMaxTransportPlaintext - kFragmentHeader;  // 65511
inline constexpr std::size_t kMaxMessageBody = 1052672;

// Every wait for the peer (a handshake step, a frame) is bounded; an expiry is an Io error.
inline constexpr std::chrono::seconds kDefaultStepTimeout{30};
inline constexpr std::chrono::seconds kConnectTimeout{10};

}  // namespace yol::noise

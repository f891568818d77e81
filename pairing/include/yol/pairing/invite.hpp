// The pairing invite: the one-shot card a responder shows (as text and as a QR code) so
// that an initiator can reach and authenticate it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yol/base/error.hpp"
#include "yol/base/result.hpp"
#include "yol/base/version.hpp"

namespace yol::pairing {

inline constexpr std::string_view kInviteSchema = "YOL-PAIRING-V1";
// The application version the writer puts into `version`.
inline constexpr std::string_view kInviteAppVersion = kAppVersion;
inline constexpr std::chrono::seconds kInviteLifetime{3600};
inline constexpr std::chrono::seconds kInviteExpiryGrace{900};
inline constexpr std::size_t kInviteFieldMaxBytes = 32;
inline constexpr std::size_t kInviteMaxAddrs = 8;

struct PairingInvite {
    std::string schema;
    std::string version;
    std::vector<std::uint8_t> static_pk;
    std::string name;
    std::string device;
    std::vector<std::string> addrs;
    std::string created_at;
    std::string expires_at;
};

Result<PairingInvite, PairingError> create_invite(std::span<const std::uint8_t, 32> static_pk, std::string name,
                                                  std::string device, std::vector<std::string> addrs);
Result<void, PairingError> validate_invite(const PairingInvite& invite);
// validate_invite, CBOR with the fixed key order, base64url without padding.
Result<std::string, PairingError> encode_invite(const PairingInvite& invite);
// Trims white space, decodes strictly, validates.
Result<PairingInvite, PairingError> decode_invite(std::string_view text);
// Valid while now < expires_at + 900 s.
Result<void, PairingError> check_invite_expiry(const PairingInvite& invite,
                                               std::chrono::system_clock::time_point now);
// SVG text of the QR code that carries encode_invite(invite).
Result<std::string, PairingError> invite_qr_svg(const PairingInvite& invite);

// The static key of a validated invite.
std::array<std::uint8_t, 32> invite_static_key(const PairingInvite& invite);

// ISO 8601 date-time with "Z" or a numeric offset; nullopt when it does not parse or lies outside
// the system clock's range (validation and the expiry check accept every four-digit year).
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);

}  // namespace yol::pairing

#include "yol/base/error.hpp"

namespace yol {

std::string_view display_prefix(PairingError::Kind kind) {
    switch (kind) {
        case PairingError::Kind::MalformedInvite: return "malformed invite: ";
        case PairingError::Kind::InviteExpired: return "invite expired at ";
        case PairingError::Kind::Handshake: return "Noise handshake failed: ";
        case PairingError::Kind::Decrypt: return "transport message decrypt failed: ";
        case PairingError::Kind::TooLarge: return "transport message too large: ";
        case PairingError::Kind::Io: return "io: ";
        case PairingError::Kind::Cbor: return "cbor: ";
        case PairingError::Kind::Internal: return "internal bug: ";
    }
    return "internal bug: ";
}

PairingError::PairingError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(std::string(display_prefix(kind)) + detail_) {}

PairingError PairingError::too_large(std::size_t actual, std::size_t limit) {
    return {Kind::TooLarge, std::to_string(actual) + " bytes (max " + std::to_string(limit) + ")"};
}

}  // namespace yol

/*
 * Builds pairing errors, which pair a readable message with an error code. The kind picks the
 * message prefix, and also the code unless the caller supplies one. The full text is put together
 * once, in the constructor, so changing the code later leaves the message as it was.
 */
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
    // Reached only by a value outside the enum. With no default label in the switch, compilers can
    // warn when a new kind has no case.
    return "internal bug: ";
}

ErrorCode default_code(PairingError::Kind kind) {
    switch (kind) {
        case PairingError::Kind::MalformedInvite: return ErrorCode::Damaged;
        case PairingError::Kind::InviteExpired: return ErrorCode::Expired;
        // A handshake message that does not authenticate: the far side holds another key.
        case PairingError::Kind::Handshake: return ErrorCode::WrongKey;
        case PairingError::Kind::Decrypt: return ErrorCode::Damaged;
        case PairingError::Kind::TooLarge: return ErrorCode::TooLarge;
        case PairingError::Kind::Io: return ErrorCode::Io;
        case PairingError::Kind::Cbor: return ErrorCode::Damaged;
        case PairingError::Kind::Internal: return ErrorCode::Internal;
    }
    return ErrorCode::Internal;
}

PairingError::PairingError(Kind kind, std::string detail) : PairingError(kind, std::move(detail), default_code(kind)) {}

// The text is built from detail_, not from the parameter, which has been moved from by then. This
// needs detail_ to be declared before text_ in the class.
PairingError::PairingError(Kind kind, std::string detail, ErrorCode code)
    : kind_(kind), code_(code), detail_(std::move(detail)), text_(std::string(display_prefix(kind)) + detail_) {}

PairingError PairingError::with_code(ErrorCode code) const& {
    PairingError copy = *this;
    copy.code_ = code;
    return copy;
}

// On a temporary the strings are moved along instead of copied.
PairingError PairingError::with_code(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
}

// For 70000 and 65535 the full text reads "transport message too large: 70000 bytes (max 65535)".
PairingError PairingError::too_large(std::size_t actual, std::size_t limit) {
    return {Kind::TooLarge, std::to_string(actual) + " bytes (max " + std::to_string(limit) + ")"};
}

}  // namespace yol

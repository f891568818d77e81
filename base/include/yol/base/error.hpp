// The error type of the pairing library: a kind with a fixed display text and a detail, and
// the code a caller decides on (by default the kind's; a cause may make it finer).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "yol/base/error_code.hpp"

namespace yol {

class PairingError : public std::exception {
public:
    enum class Kind { MalformedInvite, InviteExpired, Handshake, Decrypt, TooLarge, Io, Cbor, Internal };

    PairingError(Kind kind, std::string detail);
    PairingError(Kind kind, std::string detail, ErrorCode code);

    static PairingError malformed_invite(std::string d) { return {Kind::MalformedInvite, std::move(d)}; }
    // `expires_at` is the text as received.
    static PairingError invite_expired(std::string expires_at) { return {Kind::InviteExpired, std::move(expires_at)}; }
    static PairingError handshake(std::string d) { return {Kind::Handshake, std::move(d)}; }
    static PairingError decrypt(std::string d) { return {Kind::Decrypt, std::move(d)}; }
    static PairingError too_large(std::size_t actual, std::size_t limit);
    static PairingError io(std::string d, ErrorCode code = ErrorCode::Io) { return {Kind::Io, std::move(d), code}; }
    static PairingError cbor(std::string d) { return {Kind::Cbor, std::move(d)}; }
    static PairingError internal(std::string d, ErrorCode code = ErrorCode::Internal) {
        return {Kind::Internal, std::move(d), code};
    }

    Kind kind() const { return kind_; }
    ErrorCode code() const { return code_; }
    // The same error (text unchanged) with a finer code, known where the cause is.
    PairingError with_code(ErrorCode code) const&;
    PairingError with_code(ErrorCode code) &&;
    // The placeholder content; for TooLarge "{actual} bytes (max {limit})".
    const std::string& detail() const { return detail_; }
    // The display text, e.g. "internal bug: store decode: ...".
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    ErrorCode code_;
    std::string detail_;
    std::string text_;
};

// The code of a kind when no finer cause is known.
ErrorCode default_code(PairingError::Kind kind);

// The display text's template prefix of each kind ("io: ", "invite expired at ", ...).
std::string_view display_prefix(PairingError::Kind kind);

}  // namespace yol

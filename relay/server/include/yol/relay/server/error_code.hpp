// The codes of the relay's Error replies: what a client may show or act on. One table of texts.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace yol::relay::server {

enum class ErrorCode {
    BadRequest,      // the request cannot be decoded or a field has the wrong size
    Unsupported,     // a variant the relay does not serve
    TooLarge,        // the envelope is above the relay's envelope limit
    MailboxFull,     // the recipient's mailbox is at its count or byte limit
    SenderShareFull, // this sender already holds its share of the recipient's mailbox
    RelayFull,       // the relay's total storage cap is reached or its disk is nearly full
    RateLimited,     // this source address used up its delivery budget for now
    QuotaFull,       // this source network holds its quota of stored bytes
    Unavailable,     // the relay is shutting down
    Internal,        // a storage failure; details stay in the relay's log
};

inline constexpr std::size_t kErrorCodeCount = 10;

// The "code" text on the wire.
std::string_view error_code_text(ErrorCode code);
inline constexpr std::array<ErrorCode, kErrorCodeCount> kAllErrorCodes = {
    ErrorCode::BadRequest,  ErrorCode::Unsupported, ErrorCode::TooLarge,
    ErrorCode::MailboxFull, ErrorCode::SenderShareFull, ErrorCode::RelayFull,
    ErrorCode::RateLimited, ErrorCode::QuotaFull,   ErrorCode::Unavailable, ErrorCode::Internal,
};

}  // namespace yol::relay::server

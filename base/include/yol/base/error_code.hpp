// What went wrong, as a value a caller can decide on. The display texts stay where they are
// made; a code is carried beside its text, so no caller has to read the text to act on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "yol/base/result.hpp"

namespace yol {

enum class ErrorCode {
    Io,            // a read, write or connection failed for another reason
    Timeout,       // a network wait ran past its limit
    Refused,       // nothing listens at the address (connection refused)
    WrongKey,      // the far side did not prove the key it was pinned to
    WrongPhrase,   // a phrase did not open what it was meant to open (or that was altered)
    EmptyPhrase,   // a phrase is required and none was given
    ShortPhrase,   // a new phrase is below the minimum length
    Damaged,       // a file, text or message does not decode as what it must be
    Expired,       // an invite whose time has passed
    TooLarge,      // over a size limit
    NoRelay,       // no relay is configured
    RelayRefused,  // the relay answered with an error reply
    UnknownPeer,   // no paired peer has that id
    NotConfirmed,  // the peer took a vault but never confirmed it stored it
    StorageFull,   // the disk (or a quota) is full
    BrokenLock,    // a store's lock was marked broken by an earlier failure
    InUse,         // another process owns the data directory
    Internal,      // a fault of this program
    kCodeCount     // not a code: the number of codes
};

inline constexpr std::size_t kErrorCodeCount = static_cast<std::size_t>(ErrorCode::kCodeCount);

// A short stable name ("timeout", "wrong_key"): for logs, tests and the page's one table.
std::string_view error_code_name(ErrorCode code);

// The code of an operating-system error number: ENOSPC is StorageFull, ETIMEDOUT Timeout, ...
ErrorCode code_for_errno(int err);

// An error of a path that reports a text: the code to decide on, the text to show.
struct Error {
    ErrorCode code = ErrorCode::Internal;
    std::string text;
};

inline Error make_error(ErrorCode code, std::string text) { return Error{code, std::move(text)}; }

// For a caller that still reports texts only.
inline Result<void, std::string> text_of(Result<void, Error> r) {
    if (r) return {};
    return unexpected(std::move(r).error().text);
}

// The OS text of `err` (as os_error_text) with its code.
Error os_error(int err);

}  // namespace yol

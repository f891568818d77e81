/*
 * Checks that error codes have stable, distinct names and that system errors and pairing errors
 * are given the right one. The code travels beside the display text, so choosing another code must
 * leave the text alone.
 */
#include <cerrno>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "yol/base/error.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/error_code.hpp"

namespace {

using yol::ErrorCode;

TEST(ErrorCode, EveryCodeHasItsOwnName) {
    std::set<std::string_view> names;
    // Casting each index works only while the enumerators run from 0 without gaps up to
    // kErrorCodeCount.
    for (std::size_t i = 0; i < yol::kErrorCodeCount; ++i) {
        const auto code = static_cast<ErrorCode>(i);
        const std::string_view name = yol::error_code_name(code);
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
        // insert reports false for a name already in the set, which catches two codes sharing one.
        EXPECT_TRUE(names.insert(name).second) << "named twice";
    }
    EXPECT_EQ(names.size(), yol::kErrorCodeCount);
    EXPECT_EQ(yol::error_code_name(ErrorCode::WrongPhrase), "wrong_phrase");
}

TEST(ErrorCode, OperatingSystemErrors) {
    struct Case {
        int err;
        ErrorCode code;
    };
    // Timeout, refusal and a full disk have codes of their own; a reset connection and denied
    // access both come out as the general Io.
    std::vector<Case> cases = {
        {ETIMEDOUT, ErrorCode::Timeout}, {ECONNREFUSED, ErrorCode::Refused}, {ENOSPC, ErrorCode::StorageFull},
        {ECONNRESET, ErrorCode::Io},     {EACCES, ErrorCode::Io},
    };
#ifdef EDQUOT  // a quota is a POSIX notion: Windows reports a full quota as ENOSPC
    cases.push_back({EDQUOT, ErrorCode::StorageFull});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(yol::code_for_errno(c.err), c.code);
        const yol::Error e = yol::os_error(c.err);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.text, yol::os_error_text(c.err));
    }
}

TEST(ErrorCode, PairingErrorsCarryACodeBesideAnUnchangedText) {
    using yol::PairingError;
    EXPECT_EQ(PairingError::invite_expired("t").code(), ErrorCode::Expired);
    EXPECT_EQ(PairingError::handshake("d").code(), ErrorCode::WrongKey);
    EXPECT_EQ(PairingError::cbor("d").code(), ErrorCode::Damaged);
    EXPECT_EQ(PairingError::too_large(2, 1).code(), ErrorCode::TooLarge);
    EXPECT_EQ(PairingError::io("d").code(), ErrorCode::Io);

    // The optional second argument replaces the Io code that io("d") gets above, and the text
    // still starts with "io: ".
    const PairingError full = PairingError::io("No space left on device", ErrorCode::StorageFull);
    EXPECT_EQ(full.text(), "io: No space left on device");
    EXPECT_EQ(full.code(), ErrorCode::StorageFull);
    // with_code changes the code alone: kind and text stay those of an internal error.
    const PairingError recoded = PairingError::internal("x").with_code(ErrorCode::WrongPhrase);
    EXPECT_EQ(recoded.kind(), PairingError::Kind::Internal);
    EXPECT_EQ(recoded.text(), "internal bug: x");
    EXPECT_EQ(recoded.code(), ErrorCode::WrongPhrase);
}

}  // namespace

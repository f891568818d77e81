/*
 * Pins the text forms that other code depends on: base64url, hex, clock times, pairing error
 * messages and UTF-8 diagnostics. Decoders are tested as much for what they refuse as for what
 * they return.
 */
#include <regex>

#include <gtest/gtest.h>

#include "yol/base/encoding.hpp"
#include "yol/base/error.hpp"

namespace {

using namespace yol;

TEST(Base64Url, RoundTripAndStrictDecoding) {
    std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x00, 0x01};
    // fb ff bf splits into the six-bit values 62, 63, 62, 63, which gives the two characters that
    // differ from plain base64.
    EXPECT_EQ(base64url_encode(bytes), "-_-_AAE");
    auto back = base64url_decode("-_-_AAE");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
    EXPECT_EQ(base64url_encode({}), "");

    auto key = std::vector<std::uint8_t>(32, 7);
    // 256 bits need 43 characters of six bits; padding would make it 44.
    EXPECT_EQ(base64url_encode(key).size(), 43u);

    // Refused in turn: padding, the plain base64 alphabet, non-zero unused bits (F ends in 01
    // where E ends in 00), a lone character holding less than a byte, and white space.
    for (const char* bad : {"AAE=", "+/+/", "AAF", "A", "AA AA", "AA\n"}) {
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
}

TEST(Hex, LowerCaseEncodingAndDecoding) {
    std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
    EXPECT_EQ(hex_encode(bytes), "00abff");
    // Upper case is accepted on input although the encoder writes lower case.
    EXPECT_EQ(*hex_decode("00ABff"), bytes);
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("zz"));
}

TEST(Clock, IsoTextHasNineFractionDigits) {
    EXPECT_EQ(iso_from_nanos(0), "1970-01-01T00:00:00.000000000Z");
    EXPECT_EQ(iso_from_nanos(1'715'000'000'000'000'100), "2024-05-06T12:53:20.000000100Z");
    EXPECT_TRUE(std::regex_match(now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)"))) << now_iso();
    EXPECT_GT(now_millis(), 1'600'000'000'000u);
}

TEST(PairingError, DisplayTexts) {
    using K = PairingError::Kind;
    const std::vector<std::pair<PairingError, std::string>> cases = {
        {PairingError(K::MalformedInvite, "x"), "malformed invite: x"},
        {PairingError::invite_expired("2024-01-01T00:00:00Z"), "invite expired at 2024-01-01T00:00:00Z"},
        {PairingError(K::Handshake, "x"), "Noise handshake failed: x"},
        {PairingError(K::Decrypt, "x"), "transport message decrypt failed: x"},
        {PairingError::too_large(70000, 65535), "transport message too large: 70000 bytes (max 65535)"},
        {PairingError(K::Io, "x"), "io: x"},
        {PairingError(K::Cbor, "x"), "cbor: x"},
        {PairingError(K::Internal, "x"), "internal bug: x"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(err.what(), text);
}

TEST(Utf8, StrictValidation) {
    // An empty text means valid. Input that ends inside a sequence is "incomplete"; a wrong byte
    // makes it "invalid", counting the good bytes before it: f0 9f 94 followed by "(" gives 3
    // bytes from index 1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain \xc3\xa4 \xe2\x82\xac \xf0\x9f\x94\x91", ""},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
        {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"x\xf0\x9f\x94(", "invalid utf-8 sequence of 3 bytes from index 1"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(utf8_error(bytes), expected) << expected;
}

}  // namespace

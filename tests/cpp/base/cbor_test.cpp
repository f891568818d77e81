/*
 * Pins the CBOR writer to exact bytes and the reader to exact values and error texts. Inputs are
 * spelled in hex; most reader tests pass them through read_single_map, then open a Reader on the
 * encoded value that require returns for a key. Malformed input has to come back as an error, not
 * as a partly filled map.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yol/base/cbor.hpp"
#include "yol/base/encoding.hpp"

namespace {

using namespace yol;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view h) { return hex_decode(h).value(); }

TEST(CborWriter, ShortestHeadsAndDefiniteLengths) {
    // The values sit on both sides of each size step: up to 23 fits in the head byte itself, and
    // beyond that 18, 19, 1a and 1b announce 1, 2, 4 and 8 more bytes.
    const std::vector<std::pair<std::uint64_t, std::string>> ints = {
        {0, "00"},
        {23, "17"},
        {24, "1818"},
        {255, "18ff"},
        {256, "190100"},
        {65535, "19ffff"},
        {65536, "1a00010000"},
        {0xFFFFFFFFu, "1affffffff"},
        {0x100000000u, "1b0000000100000000"},
        {UINT64_MAX, "1bffffffffffffffff"},
    };
    for (const auto& [value, expected] : ints) {
        cbor::Writer w;
        w.unsigned_int(value);
        EXPECT_EQ(hex_encode(w.data()), expected) << value;
    }

    cbor::Writer w;
    w.map(2);
    w.text("a");
    w.bytes(Bytes(24, 0xAB));
    w.text(std::string(300, 'x'));
    w.array(3);
    w.null();
    w.boolean(true);
    w.boolean(false);
    const std::string out = hex_encode(w.data());
    EXPECT_EQ(out.substr(0, 10), "a2" "6161" "5818");
    // The 24 bytes take 48 hex digits after the first 10. The next head is 79 with a two-byte
    // length, as 300 is 0x012c and does not fit in one byte.
    EXPECT_EQ(out.substr(10 + 48, 6), "790" "12c");
    EXPECT_EQ(out.substr(out.size() - 8), "83" "f6" "f5" "f4");
}

TEST(CborReader, ReadsDefiniteIndefiniteAndTaggedItems) {
    // {"k": "ab" as two chunks, "b": h'0102' as two chunks, "n": 1(500), "a": [_ 1, 2]}
    const Bytes input = hex("a4"
                            "616b" "7f" "6161" "6162" "ff"
                            "6162" "5f" "4101" "4102" "ff"
                            "616e" "c1" "1901f4"
                            "6161" "9f" "01" "02" "ff");
    auto map = cbor::read_single_map(input);
    ASSERT_TRUE(map) << map.error();
    ASSERT_EQ(map->entries.size(), 4u);

    cbor::Reader k(map->require("k").value());
    EXPECT_EQ(k.read_text().value(), "ab");
    cbor::Reader b(map->require("b").value());
    EXPECT_EQ(b.read_bytes().value(), (Bytes{1, 2}));
    cbor::Reader n(map->require("n").value());
    // The tag byte c1 is passed over and the number behind it is read: 0x01f4 is 500.
    EXPECT_EQ(n.read_unsigned().value(), 500u);

    cbor::Reader a(map->require("a").value());
    auto header = a.read_array_header();
    ASSERT_TRUE(header);
    // An empty count means indefinite length, so the caller has to ask at_break between items
    // instead of counting them.
    EXPECT_FALSE(header->has_value());
    EXPECT_EQ(a.read_unsigned().value(), 1u);
    EXPECT_EQ(a.read_unsigned().value(), 2u);
    // A true at_break also steps over the ff, which is why at_end holds right after it.
    EXPECT_TRUE(a.at_break().value());
    EXPECT_TRUE(a.at_end());
}

TEST(CborReader, MapKeysAreLookedUpStrictly) {
    // {"x": 1, 7: "non-text key", "x": 2} as an indefinite map
    const Bytes input = hex("bf" "6178" "01" "07" "6c6e6f6e2d74657874206b6579" "6178" "02" "ff");
    auto map = cbor::read_single_map(input);
    ASSERT_TRUE(map) << map.error();
    // The pair with key 7 is dropped, while both `x` pairs are kept: a duplicate is reported only
    // when that key is looked up.
    EXPECT_EQ(map->entries.size(), 2u);
    EXPECT_EQ(map->find("x").error(), "duplicate field `x`");
    EXPECT_EQ(map->require("y").error(), "missing field `y`");
    // An absent key is a success without a value for find, but an error for require.
    EXPECT_FALSE(map->find("y").value().has_value());
}

TEST(CborReader, RejectsMalformedInputWithoutOverreading) {
    // 200 one-element arrays around a 0 are well-formed CBOR, so only the depth limit can refuse
    // them.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "81";
    deep += "00";
    // Rows starting with a16161 are a one-entry map with key "a", followed by the bad value. In
    // the forged byte-string row the length is 2^64 - 1 with one byte left, so adding it to an
    // offset would wrap around.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "unexpected end of input"},
        {"a1", "unexpected end of input"},
        {"a16161", "unexpected end of input"},
        {"a1616162", "unexpected end of input"},                   // text of 2 with 0 bytes left
        {"a161615bffffffffffffffff00", "unexpected end of input"},  // forged byte-string length
        {"a1616198ff", "unexpected end of input"},                  // forged array count
        {"a161611c", "reserved additional information"},
        {"a161611f", "invalid indefinite length"},
        {"a16161ff", "unexpected break code"},
        {"ff", "unexpected break code"},
        {"a16161f810", "invalid simple value"},
        {"a1616161ff", "invalid utf-8"},
        {"a161617f4161ff", "invalid chunk in indefinite-length string"},
        {"a161617f7f6161ffff", "invalid chunk in indefinite-length string"},
        {"a16161" + deep, "nesting too deep"},
        {"a0" "00", "trailing data at offset 1"},
        {"80", "invalid type: array, expected a map"},
        {"01", "invalid type: integer, expected a map"},
    };
    for (const auto& [input, reason] : cases) {
        auto map = cbor::read_single_map(hex(input));
        ASSERT_FALSE(map) << input;
        EXPECT_NE(map.error().find(reason), std::string::npos) << input << " -> " << map.error();
    }
}

TEST(CborReader, TypedReadsNameWhatWasFound) {
    // The last row is the float 1.0, which shares its major type with null and is therefore also
    // named a simple value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"20", "invalid type: negative integer, expected an unsigned 64-bit integer"},
        {"6161", "invalid type: text string, expected an unsigned 64-bit integer"},
        {"f6", "invalid type: simple value, expected an unsigned 64-bit integer"},
        {"fa3f800000", "invalid type: simple value, expected an unsigned 64-bit integer"},
    };
    for (const auto& [input, reason] : cases) {
        const Bytes bytes = hex(input);
        cbor::Reader r(bytes);
        auto v = r.read_unsigned();
        ASSERT_FALSE(v) << input;
        EXPECT_EQ(v.error(), reason) << input;
    }
    const Bytes number = hex("01");
    cbor::Reader t(number);
    EXPECT_EQ(t.read_text().error(), "invalid type: integer, expected a text string");
    cbor::Reader b(number);
    EXPECT_EQ(b.read_bytes().error(), "invalid type: integer, expected a byte string");
}

}  // namespace

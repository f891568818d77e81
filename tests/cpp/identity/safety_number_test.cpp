#include <cstring>
#include <regex>

#include <gtest/gtest.h>
#include <sodium.h>

#include "yol/identity/safety_number.hpp"

namespace {

using Key = std::array<std::uint8_t, 32>;

// The number computed the long way: order with memcmp, BLAKE2b with a 30-byte digest
// through the streaming interface, digits mod 10, a space every five.
std::string reference(const Key& a, const Key& b) {
    const Key& lo = std::memcmp(a.data(), b.data(), 32) <= 0 ? a : b;
    const Key& hi = &lo == &a ? b : a;
    crypto_generichash_blake2b_state st;
    crypto_generichash_blake2b_init(&st, nullptr, 0, 30);
    crypto_generichash_blake2b_update(&st, lo.data(), 32);
    crypto_generichash_blake2b_update(&st, hi.data(), 32);
    unsigned char out[30];
    crypto_generichash_blake2b_final(&st, out, 30);
    std::string s;
    for (int i = 0; i < 30; ++i) {
        if (i && i % 5 == 0) s += ' ';
        s += char('0' + out[i] % 10);
    }
    return s;
}

Key filled(std::uint8_t v) {
    Key k;
    k.fill(v);
    return k;
}

TEST(SafetyNumber, MatchesTheLongComputationInEitherOrder) {
    Key last_differs = filled(0x10);
    last_differs[31] = 0x11;
    Key random_a, random_b;
    randombytes_buf(random_a.data(), 32);
    randombytes_buf(random_b.data(), 32);
    const std::vector<std::pair<Key, Key>> pairs = {
        {random_a, random_b},
        {filled(0x10), last_differs},
        {filled(0x80), filled(0x7f)},  // a signed comparison would order these the other way
        {filled(0x00), filled(0xff)},
        {filled(0x55), filled(0x55)},  // equal keys: plain concatenation
    };
    const std::regex form(R"(\d{5} \d{5} \d{5} \d{5} \d{5} \d{5})");
    for (const auto& [a, b] : pairs) {
        const std::string ab = yol::identity::safety_number(a, b);
        EXPECT_EQ(ab, yol::identity::safety_number(b, a));
        EXPECT_EQ(ab, reference(a, b));
        EXPECT_EQ(ab.size(), 35u);
        EXPECT_TRUE(std::regex_match(ab, form)) << ab;
    }
    EXPECT_NE(yol::identity::safety_number(random_a, random_b), yol::identity::safety_number(random_a, random_a));
}

}  // namespace

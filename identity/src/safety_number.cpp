/*
 * Turns two 32-byte keys into a text of 30 decimal digits in six groups of five, the same
 * whichever key is passed first, so two people can compare it.
 */
#include "yol/identity/safety_number.hpp"

#include <algorithm>

#include <sodium.h>

namespace yol::identity {

std::string safety_number(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
    // Smaller key first, so both sides hash the same 64 bytes.
    const bool a_first = !std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
    const auto& lo = a_first ? a : b;
    const auto& hi = a_first ? b : a;
    std::array<std::uint8_t, 64> input;
    std::copy(lo.begin(), lo.end(), input.begin());
    std::copy(hi.begin(), hi.end(), input.begin() + 32);

    std::array<std::uint8_t, 30> digest;  // BLAKE2b-240, unkeyed
    crypto_generichash(digest.data(), digest.size(), input.data(), input.size(), nullptr, 0);

    std::string out;
    // 30 digits and 5 spaces.
    out.reserve(35);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // The spaces fall before digits 5, 10, 15, 20 and 25, counted from 0, so none leads or
        // trails.
        if (i > 0 && i % 5 == 0) out.push_back(' ');
        // One digit per digest byte: 217 % 10 gives '7'.
        out.push_back(static_cast<char>('0' + digest[i] % 10));
    }
    return out;
}

}  // namespace yol::identity

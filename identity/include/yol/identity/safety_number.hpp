// The number two paired users read to each other to confirm they hold each other's key.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace yol::identity {

// Six groups of five digits separated by spaces (35 characters); the same whichever
// key comes first.
std::string safety_number(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b);

}  // namespace yol::identity

// Text from clients made safe for a log line or an error reply: it can neither start a new line
// nor drive a terminal, and it is short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace yol::relay::server {

inline constexpr std::size_t kLogTextMax = 80;

// Printable ASCII stays; a backslash, control characters and every other byte become \xNN.
// Above `max` input bytes the rest is cut and replaced by "...(+N bytes)".
std::string escape_for_log(std::string_view text, std::size_t max = kLogTextMax);

}  // namespace yol::relay::server

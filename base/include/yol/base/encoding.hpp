// Text codecs and clocks shared by the whole library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yol/base/result.hpp"

namespace yol {

// URL-safe alphabet, no "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Strict: rejects "=", characters outside the alphabet and non-zero spare bits.
// The error is a short description of what is wrong.
Result<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);
// Fills `out` from the first 2 * out.size() characters of `text` (either case; the caller checks
// the length). nullopt, or the index of the first byte whose pair is not two hex digits.
std::optional<std::size_t> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

// UTC ISO 8601 with a four-digit year, nine fraction digits and "Z".
std::string now_iso();
// Formats nanoseconds since the Unix epoch the way now_iso does (exposed for tests).
std::string iso_from_nanos(std::int64_t nanos_since_epoch);
// Whole milliseconds since the Unix epoch, 0 when the clock is earlier.
std::uint64_t now_millis();

// The operating system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Empty when `bytes` is valid UTF-8, otherwise a description of the first fault,
// e.g. "invalid utf-8 sequence of 1 bytes from index 3".
std::string utf8_error(std::string_view bytes);

// `bytes` as UTF-8 text with every invalid sequence (its maximal valid prefix, or one byte)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace yol

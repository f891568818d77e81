// Message bodies larger than one transport message travel as fragments: each carries the
// body's total length and its index (4 bytes each, big-endian) before its chunk. The
// reassembler checks every header before it trusts a length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "yol/base/error.hpp"
#include "yol/base/result.hpp"
#include "yol/noise/limits.hpp"

namespace yol::noise {

// Writes the header of fragment `index` of a body of `total` bytes into `out` (resized to the header).
void write_fragment_header(std::vector<std::uint8_t>& out, std::uint32_t total, std::uint32_t index);

// Collects the fragments of one message body in order. Errors are Decrypt (a malformed or
// out-of-order fragment) or TooLarge (a total above kMaxMessageBody).
class Reassembler {
public:
    // Takes the next fragment; true once the whole body is here.
    Result<bool, PairingError> push(std::span<const std::uint8_t> fragment);
    std::vector<std::uint8_t> take() { return std::move(body_); }

private:
    bool started_ = false;
    std::size_t total_ = 0;
    std::uint64_t expected_ = 0;  // wider than the index field, so it never wraps back to a match
    std::vector<std::uint8_t> body_;
};

}  // namespace yol::noise

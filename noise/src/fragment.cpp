/*
 * Writes the header that marks each piece of a long message and joins the pieces again on the
 * receiving side. A header holds the total body length and the index of the piece, both 32-bit
 * big-endian. push takes fragments strictly in order from index 0, appends their bodies and
 * returns true once the announced length is reached.
 */
#include "yol/noise/fragment.hpp"

#include <string>

namespace yol::noise {

namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void write_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

void write_fragment_header(std::vector<std::uint8_t>& out, std::uint32_t total, std::uint32_t index) {
    // Resizing drops anything behind the header, so the body has to be appended after this call.
    out.resize(kFragmentHeader);
    write_be32(out.data(), total);
    write_be32(out.data() + 4, index);
}

// With a total of 10, a first body of 6 bytes returns false and a second of 4 returns true. A
// total of 0 with an empty body is complete at once.
Result<bool, PairingError> Reassembler::push(std::span<const std::uint8_t> fragment) {
    if (fragment.size() < kFragmentHeader) {
        return unexpected(
            PairingError::decrypt("fragment too short: " + std::to_string(fragment.size()) + " bytes"));
    }
    const std::uint32_t total = read_be32(fragment.data());
    const std::uint32_t index = read_be32(fragment.data() + 4);
    if (!started_) {
        if (index != 0) {
            return unexpected(PairingError::decrypt("expected fragment 0, got " + std::to_string(index)));
        }
        if (total > kMaxMessageBody) return unexpected(PairingError::too_large(total, kMaxMessageBody));
        // Only a checked length decides how much memory to set aside.
        total_ = total;
        body_.reserve(total_);
        started_ = true;
    } else {
        // The first fragment fixed the total, and each later one has to repeat it.
        if (total != total_) {
            return unexpected(PairingError::decrypt("fragment total_len mismatch: " + std::to_string(total) +
                                                    " vs " + std::to_string(total_)));
        }
        if (index != expected_) {
            return unexpected(PairingError::decrypt("out-of-order fragment: got " + std::to_string(index) +
                                                    ", expected " + std::to_string(expected_)));
        }
    }
    body_.insert(body_.end(), fragment.begin() + kFragmentHeader, fragment.end());
    ++expected_;
    if (body_.size() > total_) {
        return unexpected(PairingError::decrypt("reassembled length " + std::to_string(body_.size()) +
                                                " != expected " + std::to_string(total_)));
    }
    return body_.size() == total_;
}

}  // namespace yol::noise

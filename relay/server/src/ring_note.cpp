/*
 * Parses a ring payload, three hex fields run together as recipient, envelope id and sender, into
 * a RingNote.
 */
#include "yol/relay/server/ring_note.hpp"

#include "yol/base/encoding.hpp"

namespace yol::relay::server {

namespace {

template <std::size_t N>
bool hex_into(std::string_view hex, std::array<std::uint8_t, N>& out) {
    // The decoder's result is truthy on failure, hence the negation.
    return hex.size() == 2 * N && !yol::hex_decode_into(hex, out);
}

}  // namespace

std::optional<RingNote> parse_ring_payload(std::string_view payload) {
    constexpr std::size_t key_hex = 2 * kDeviceKeyLen, id_hex = 2 * kEnvelopeIdLen;
    // Checked first, so the substr offsets below stay in range.
    if (payload.size() != 2 * key_hex + id_hex) return std::nullopt;
    RingNote note;
    if (!hex_into(payload.substr(0, key_hex), note.to) || !hex_into(payload.substr(key_hex, id_hex), note.id) ||
        !hex_into(payload.substr(key_hex + id_hex), note.from))
        return std::nullopt;
    return note;
}

}  // namespace yol::relay::server

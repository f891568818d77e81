// libFuzzer target: the payload of a ring one relay instance sends another through PostgreSQL.
// Whatever arrives on the channel, the parser never reads out of bounds, and what it accepts
// is exactly the hex of mailbox, envelope id and sender (either case).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "yol/base/encoding.hpp"
#include "yol/relay/server/ring_note.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const auto note = yol::relay::server::parse_ring_payload(payload);
    if (!note) return 0;
    const std::string again =
        yol::hex_encode(note->to) + yol::hex_encode(note->id) + yol::hex_encode(note->from);
    if (again.size() != payload.size()) std::abort();
    for (std::size_t i = 0; i < again.size(); ++i)
        if (again[i] != std::tolower(static_cast<unsigned char>(payload[i]))) std::abort();
    return 0;
}

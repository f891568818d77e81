// libFuzzer target: any body handed to decode_message. A decoded message must re-encode to a body
// that decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "yol/pairing/messages.hpp"

using namespace yol;
using namespace yol::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = decode_message(std::span<const std::uint8_t>(data, size));
    if (!message) return 0;
    const auto text = display_message(*message);
    const auto body = encode_message(*message);
    auto back = decode_message(body);
    if (!back || display_message(*back) != text || encode_message(*back) != body) std::abort();
    if (auto* v = std::get_if<VaultTransfer>(&*message); v && std::get<VaultTransfer>(*back).vault_bytes != v->vault_bytes)
        std::abort();
    return 0;
}

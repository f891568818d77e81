// libFuzzer target: any bytes handed to the relay wire reader. A decoded message must re-encode
// to bytes that decode to a message with the same encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "yol/relay/wire.hpp"

using namespace yol::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = decode_relay_message(std::span<const std::uint8_t>(data, size));
    if (!message) {
        if (message.error().empty()) std::abort();  // every refusal says why
        return 0;
    }
    const auto bytes = encode_relay_message(*message);
    auto back = decode_relay_message(bytes);
    if (!back || encode_relay_message(*back) != bytes || variant_name(*back) != variant_name(*message)) std::abort();
    return 0;
}

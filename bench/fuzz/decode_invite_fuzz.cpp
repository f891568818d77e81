// libFuzzer target: decode_invite on the input as text, and on the input's base64url form so that the
// CBOR reader sees arbitrary bytes too. A decoded invite must encode and decode again to the same card.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "yol/base/encoding.hpp"
#include "yol/pairing/invite.hpp"

using namespace yol;
using namespace yol::pairing;

namespace {

void check(std::string_view text) {
    auto invite = decode_invite(text);
    if (!invite) return;
    (void)check_invite_expiry(*invite, std::chrono::system_clock::now());
    (void)parse_iso8601(invite->created_at);
    auto again = encode_invite(*invite);
    if (!again) std::abort();
    auto back = decode_invite(*again);
    if (!back || back->schema != invite->schema || back->version != invite->version ||
        back->static_pk != invite->static_pk || back->name != invite->name || back->device != invite->device ||
        back->addrs != invite->addrs || back->created_at != invite->created_at ||
        back->expires_at != invite->expires_at)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(std::string_view(reinterpret_cast<const char*>(data), size));
    check(base64url_encode(std::span<const std::uint8_t>(data, size)));
    return 0;
}

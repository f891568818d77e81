/*
 * Gives each error code its fixed text by using the enum value as an index, so kTexts must keep
 * the enum's order.
 */
#include "yol/relay/server/error_code.hpp"

namespace yol::relay::server {

namespace {

constexpr std::array<std::string_view, kErrorCodeCount> kTexts = {
    "bad-request", "unsupported", "too-large", "mailbox-full", "sender-share-full",
    "relay-full",  "rate-limited", "quota-full", "unavailable", "internal",
};

}  // namespace

std::string_view error_code_text(ErrorCode code) { return kTexts[static_cast<std::size_t>(code)]; }

}  // namespace yol::relay::server

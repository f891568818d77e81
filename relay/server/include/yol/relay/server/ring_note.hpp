// A ring passed between relay instances: which mailbox got which envelope from whom. Its text
// form is the payload of a PostgreSQL notification.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "yol/relay/server/mailbox_store.hpp"

namespace yol::relay::server {

struct RingNote {
    Key32 to{};
    EnvelopeId id{};
    Key32 from{};
};

// Hex of the mailbox key, the envelope id and the sender, in turn (the database writes it).
std::optional<RingNote> parse_ring_payload(std::string_view payload);

}  // namespace yol::relay::server

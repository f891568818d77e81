// Chat messages taken in from the relay: stored once per sender and message id, and the ids a
// receipt then names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "yol/base/result.hpp"
#include "yol/delivery/relay_payloads.hpp"

namespace yol::delivery {

class Service;

// Nanoseconds since the epoch (read at 100 ns resolution) then the process id, both hex.
std::string new_message_id();

struct StoredChats {
    std::uint32_t stored = 0;  // new messages
    // Sender id -> ids of the messages held now (new or stored before), for the receipts.
    std::map<std::string, std::vector<std::string>, std::less<>> held;
};

struct ChatFrom {
    std::string sender_hex;
    ChatPayload chat;
};

// Stores chat messages from paired peers (one copy per sender and message id) and saves the
// chat store. When the save fails, the messages stored now are taken out again, so the
// envelopes that brought them (not acknowledged) store them again next time. Errors: the
// lock's or the save's text.
yol::Result<StoredChats, std::string> store_incoming_chats(Service& service, std::vector<ChatFrom> chats);

}  // namespace yol::delivery

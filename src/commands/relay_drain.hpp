// Emptying the own relay mailbox into the local stores: vaults (whole or in pieces) into the
// inbox, chat payloads into the chat store, junk discarded. Each round acknowledges exactly
// what that round stored or discarded, and only after it is on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "lib/app.hpp"
#include "yol/base/result.hpp"
#include "yol/relay/client.hpp"

namespace yol::app {

// Envelopes asked for per fetch, and fetches per call: a poll never runs unbounded.
inline constexpr std::uint32_t kDrainFetchLimit = 100;
inline constexpr int kDrainMaxRounds = 40;

struct DrainCounts {
    std::uint32_t fetched = 0;     // envelopes taken off the relay
    std::uint32_t vaults = 0;      // vaults now whole in the inbox
    std::uint32_t parts = 0;       // pieces stored, their vault not yet whole
    std::uint32_t chats = 0;       // chat messages newly stored
    std::uint32_t discarded = 0;   // junk, unknown kinds, chat from unpaired devices
    std::uint32_t duplicates = 0;  // taken in before (an acknowledgement that got lost)
    std::uint32_t dropped = 0;     // unknown senders' items pushed out by the bounds
    bool more = false;             // the relay still holds envelopes (the bound was reached)
    std::optional<std::string> ack_error;  // "relay ack: {}"; the rest waits for the next call
};

// Errors: "relay fetch: {}", a lock's or a store's own text. Stored items stay stored.
asio::awaitable<yol::Result<DrainCounts, std::string>> drain_relay(App& app, relay::RelayClient& client);

// Stores chat payloads from paired peers (one copy per sender and message id) and saves the
// chat store; how many were new. Defined with the chat commands.
yol::Result<std::uint32_t, std::string> store_incoming_chats(App& app,
                                                             const std::vector<const relay::FetchedEnvelope*>& envs);

}  // namespace yol::app

// Emptying the own relay mailbox into the local stores: vaults (whole or in pieces) into the
// inbox, chat payloads into the chat store, paired peers' receipts into the record of sent
// vaults and the chat store, junk discarded. Each round acknowledges exactly what that round
// stored or discarded, and only after it is on disk; then it sends each paired sender a
// receipt for what it stored of theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "yol/delivery/relay_failover.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/base/error_code.hpp"
#include "yol/base/result.hpp"
#include "yol/relay/client.hpp"

namespace yol::delivery {

class Service;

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
    std::uint32_t receipts = 0;    // peers' receipts taken in
    // Vaults or pieces the inbox had no room for (the disk is nearly full, or their paired
    // sender holds its share): left on the relay, unacknowledged, for a later call; the call
    // then stops fetching. `no_room` says why in the user's words (code StorageFull).
    std::uint32_t held_back = 0;
    std::optional<yol::Error> no_room;
    bool more = false;             // the relay still holds envelopes (the bound was reached)
    std::optional<std::string> ack_error;  // "relay ack: {}"; the rest waits for the next call
    // "relay receipt: {}": a receipt this device owed could not be sent (nothing is lost here;
    // the sender keeps its vault at "waiting", its message at "sent").
    std::optional<std::string> receipt_error;
};

// A test seam: called once per round, after the round is stored and saved and before it is
// acknowledged (a crash there must lose and repeat nothing).
struct DrainOptions {
    std::function<void()> before_ack;
};

// Why a drain stopped: "relay fetch: {}", a lock's or a store's own text. `unreachable` when
// the relay itself could not be reached (that backs it off).
struct DrainFailure {
    std::string text;
    bool unreachable = false;
};

// Drains the mailbox on the relay `at` (reached through `client`); the receipts owed go out
// through each sender's relays (`relays`).
// Events the page hears while draining (events.hpp): "inbox://received" for a vault now whole,
// "inbox://no-room" when something was held back,
// "sent://updated", "chat://delivered" and "chat://unreadable" for receipts.
// Stored items stay stored.
asio::awaitable<yol::Result<DrainCounts, DrainFailure>> drain_relay(Service& service, const relay::RelayEndpoint& at,
                                                                    relay::RelayClient& client,
                                                                    const HomeRelays& relays,
                                                                    DrainOptions options = {});

// Adds one relay's counts to the sum over the home relays (the first notice of each kind stays).
void add_counts(DrainCounts& sum, const DrainCounts& more);

struct HomeDrain {
    DrainCounts counts;  // summed over the relays drained
    // The relays that could not be drained and why (an opening step's or drain_relay's text).
    std::vector<std::pair<relay::RelayEndpoint, std::string>> failed;
};

// Drains every home relay in turn, whatever their back-off (a mailbox is read only here), then
// the relays a change left in the last 24 hours: one relay down does not stop the others, and
// the call fails only when no home relay could be drained. Errors: when none could be drained, the first one's
// failure text (so a single relay reads as before).
asio::awaitable<yol::Result<HomeDrain, std::string>> drain_home_relays(Service& service, const HomeRelays& relays,
                                                                       DrainOptions options = {});

}  // namespace yol::delivery

// The relay's list of the senders this device's mailbox accepts in full: its paired devices.
// Other senders then share a small part of the mailbox, so a flood from made-up keys cannot
// shut the paired ones out. The list is sent when it differs from what this run last told the
// relay, so pairing and unpairing reach the relay with the next sync.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "yol/base/keys.hpp"
#include "yol/relay/client.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::delivery {

// What this run last told the relay (or found it does not keep lists).
class PublishedSenders {
public:
    bool current(const std::vector<Key32>& keys) const;
    bool told_any() const;
    void remember(std::vector<Key32> keys);

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<Key32>> told_;
};

// The paired peers' keys, sorted, at most what one request carries; keys that do not decode
// are left out.
std::vector<Key32> paired_sender_keys(const stores::PeerStore& peers);

// Sends the list when it changed (nothing while there are no peers and no list was sent). A
// relay that refuses the request (one that does not know it
// answers with an error) is not asked again in this run, and the device works as before; a
// connection failure is left for the next sync. Never fails the caller.
asio::awaitable<void> keep_sender_list(PublishedSenders& published, relay::RelayClient& client,
                                       std::vector<Key32> keys);

}  // namespace yol::delivery

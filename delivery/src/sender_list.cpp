#include "yol/delivery/sender_list.hpp"

#include <algorithm>
#include <utility>

#include "yol/app/peer_keys.hpp"

namespace yol::delivery {

bool PublishedSenders::current(const std::vector<Key32>& keys) const {
    std::lock_guard lock(mutex_);
    return told_ && *told_ == keys;
}

bool PublishedSenders::told_any() const {
    std::lock_guard lock(mutex_);
    return told_.has_value();
}

void PublishedSenders::remember(std::vector<Key32> keys) {
    std::lock_guard lock(mutex_);
    told_ = std::move(keys);
}

std::vector<Key32> paired_sender_keys(const stores::PeerStore& peers) {
    std::vector<Key32> keys;
    for (const auto& peer : peers.peers) {
        auto key = app::decode_peer_key(peer, "", app::KeyLengthText::Not32);
        if (key) keys.push_back(*key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.size() > relay::kMaxAcceptedSenders) keys.resize(relay::kMaxAcceptedSenders);
    return keys;
}

asio::awaitable<void> keep_sender_list(PublishedSenders& published, relay::RelayClient& client,
                                       std::vector<Key32> keys) {
    // No peers and nothing told: no list is what the relay already assumes.
    if (published.current(keys) || (keys.empty() && !published.told_any())) co_return;
    auto send = client.accept_senders(keys);
    auto told = co_await std::move(send);
    // Stored, or answered otherwise by the relay (one that does not know the request): asking
    // again this run changes nothing. Only a connection that failed is tried at the next sync.
    const bool reached = told || (told.error().kind() != relay::RelayError::Kind::Io &&
                                  told.error().kind() != relay::RelayError::Kind::Pairing);
    if (reached) published.remember(std::move(keys));
}

}  // namespace yol::delivery

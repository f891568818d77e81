/*
 * Sends through a list of relays until one takes everything, and remembers which were down.
 * send_with_failover asks the board for an order, opens each relay in turn, runs the given send
 * and reports the outcome back to the board, which shapes the next order. The board's map is
 * shared between sends, so each access holds its mutex; no lock is held across a suspension.
 */
#include "yol/delivery/relay_failover.hpp"

#include <utility>

#include "yol/base/encoding.hpp"
#include "yol/delivery/service.hpp"

namespace yol::delivery {

void RelayHealthBoard::set_backoff(Backoff backoff) {
    std::lock_guard lock(mutex_);
    backoff_ = backoff;
}

std::vector<std::size_t> RelayHealthBoard::order(const std::vector<relay::RelayEndpoint>& relays,
                                                 std::uint64_t now_ms) const {
    std::lock_guard lock(mutex_);
    return relay_order(relays, health_, now_ms);
}

void RelayHealthBoard::failed(const relay::RelayEndpoint& relay, std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    const std::string key = relay_key(relay);
    std::optional<RelayHealth> before;
    if (auto it = health_.find(key); it != health_.end()) before = it->second;
    health_[key] = after_failure(before, now_ms, backoff_);
}

// A missing entry means healthy. Erasing it also resets the failure count, so the next failure
// starts again at the first wait.
void RelayHealthBoard::reached(const relay::RelayEndpoint& relay) {
    std::lock_guard lock(mutex_);
    health_.erase(relay_key(relay));
}

std::optional<std::uint64_t> RelayHealthBoard::unreachable_since(const relay::RelayEndpoint& relay) const {
    std::lock_guard lock(mutex_);
    const auto it = health_.find(relay_key(relay));
    if (it == health_.end()) return std::nullopt;
    return it->second.unreachable_since_ms;
}

// Sends in order and stops at the first error, with nullopt meaning that all were taken. last may
// be null; otherwise it ends as the id of the last payload taken and stays untouched if none was.
asio::awaitable<std::optional<relay::RelayError>> deliver_all(relay::RelayClient& client, yol::Key32 to,
                                                              const std::vector<std::string>& payloads,
                                                              relay::EnvelopeId* last) {
    for (const auto& payload : payloads) {
        auto delivering = client.deliver(to, relay::Bytes(payload.begin(), payload.end()));
        auto id = co_await std::move(delivering);
        if (!id) co_return std::move(id).error();
        if (last) *last = *id;
    }
    co_return std::nullopt;
}

asio::awaitable<yol::Result<relay::RelayEndpoint, std::string>> send_with_failover(
    Service& service, std::vector<relay::RelayEndpoint> relays, OpenRelayAt open, std::string prefix,
    RelaySend send) {
    auto& board = service.relay_health();
    std::optional<std::string> first_failure;
    // The order is fixed at the start; failures noted during the loop affect later sends only.
    for (const std::size_t i : board.order(relays, yol::now_millis())) {
        const relay::RelayEndpoint& at = relays[i];
        auto opening = open(at);
        auto client = co_await std::move(opening);
        if (!client) {
            board.failed(at, yol::now_millis());
            if (!first_failure) first_failure = std::move(client).error();
            continue;
        }
        // Each relay gets the whole send from the beginning, so payloads taken by an earlier relay
        // before it failed can arrive twice.
        auto trying = send(*client);
        auto error = co_await std::move(trying);
        if (!error) {
            board.reached(at);
            co_return at;
        }
        // A refusal comes from a relay that answered: reachable, only not for this.
        if (unreachable(*error)) board.failed(at, yol::now_millis());
        else board.reached(at);
        // The first failure is the one reported; later ones do not replace it.
        if (!first_failure) first_failure = prefix + error->text();
        if (!next_may_help(*error)) break;
    }
    // The fallback text applies to an empty list, since a failed try has already set a message.
    co_return yol::unexpected(first_failure.value_or(prefix + "no relay to try"));
}

}  // namespace yol::delivery

// Sending through a list of relays: the first that takes it, in the order relay_choice gives,
// with the relays' back-off kept per Service (in memory: a restart starts afresh).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "yol/base/result.hpp"
#include "yol/delivery/relay_choice.hpp"
#include "yol/relay/client.hpp"
#include "yol/relay/endpoint.hpp"

namespace yol::delivery {

class Service;

// The back-off state of every relay this Service tried (thread-safe).
class RelayHealthBoard {
public:
    void set_backoff(Backoff backoff);
    std::vector<std::size_t> order(const std::vector<relay::RelayEndpoint>& relays, std::uint64_t now_ms) const;
    void failed(const relay::RelayEndpoint& relay, std::uint64_t now_ms);
    void reached(const relay::RelayEndpoint& relay);
    // Since when the relay has failed every attempt; nullopt while it is reachable.
    std::optional<std::uint64_t> unreachable_since(const relay::RelayEndpoint& relay) const;

private:
    mutable std::mutex mutex_;
    Backoff backoff_;
    RelayHealthMap health_;
};

// A client for one relay. Errors are about that relay only (its key, its name); taken by
// value: the coroutines below outlive the caller's expression.
using OpenRelayAt =
    std::function<asio::awaitable<yol::Result<relay::RelayClient, std::string>>(const relay::RelayEndpoint&)>;

// This device's home relays (first: where peers deliver) and how to reach one.
struct HomeRelays {
    std::vector<relay::RelayEndpoint> own;
    OpenRelayAt open;
};

// One try on an open client: nullopt when the relay took it all.
using RelaySend = std::function<asio::awaitable<std::optional<relay::RelayError>>(relay::RelayClient&)>;

// Delivers `payloads` to `to`, in order, on one client; nullopt when the relay took them all
// (`last`, when given, gets the last envelope's id).
asio::awaitable<std::optional<relay::RelayError>> deliver_all(relay::RelayClient& client, yol::Key32 to,
                                                              const std::vector<std::string>& payloads,
                                                              relay::EnvelopeId* last = nullptr);

// Runs `send` on the relays in turn until one takes it; the relay that did. A relay that could
// not be reached is backed off, one that succeeded is cleared. Errors: the first relay's
// failure (an opening step's own text, or `prefix` + the relay error's text), so a list of one
// reads as before; a failure no other relay would change (too large) ends the tries at once.
// The list is taken by value: the coroutine outlives the caller's expression.
asio::awaitable<yol::Result<relay::RelayEndpoint, std::string>> send_with_failover(
    Service& service, std::vector<relay::RelayEndpoint> relays, OpenRelayAt open, std::string prefix,
    RelaySend send);

}  // namespace yol::delivery

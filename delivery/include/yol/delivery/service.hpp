// One running delivery engine: the stores it works on, where it runs, how it tells the page
// and counts its background work, and what it keeps while it runs (the direct receiver's
// port). The application object owns one; nothing of it is process-wide, so several apps
// (tests) run side by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "yol/app/inbox_state.hpp"
#include "yol/app/state.hpp"
#include "yol/base/result.hpp"
#include "yol/delivery/direct_limits.hpp"
#include "yol/delivery/listener_board.hpp"
#include "yol/delivery/relay_failover.hpp"
#include "yol/delivery/sender_list.hpp"
#include "yol/stores/peer_store.hpp"
#include "yol/relay/endpoint.hpp"

namespace yol::delivery {

// Tells the page an event (any thread).
using EmitEvent = std::function<void(std::string name, nlohmann::ordered_json payload)>;
// Runs `task` detached on `executor`, counted until it ends; `stop` must make it end soon
// when the application goes away.
using SpawnTask =
    std::function<void(asio::any_io_executor executor, asio::awaitable<void> task, std::function<void()> stop)>;

// This device's home relays as it tells its peers, first choice first (empty: none configured).
using RelaysToTell = std::function<std::vector<yol::stores::PeerRelay>()>;

class Service {
public:
    // The states must outlive the Service.
    Service(std::filesystem::path data_dir, app::PeerState& peers, app::ChatState& chats, asio::any_io_executor pool,
            EmitEvent emit, SpawnTask spawn);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    app::PeerState& peers() { return peers_; }
    app::ChatState& chats() { return chats_; }
    app::InboxState& inbox() { return inbox_; }
    asio::any_io_executor executor() const { return pool_; }
    // The QR cards' listeners and their outcomes.
    ListenerBoard& listeners() { return listeners_; }
    // The list of senders last told to each relay.
    PublishedSenders& published_senders(const relay::RelayEndpoint& relay);
    // Which relays failed lately, and their back-off.
    RelayHealthBoard& relay_health() { return relay_health_; }

    void emit(std::string name, nlohmann::ordered_json payload) const { emit_(std::move(name), std::move(payload)); }
    void spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::function<void()> stop) const {
        spawn_(std::move(executor), std::move(task), std::move(stop));
    }

    // Starts the direct receiver (see direct_receiver.hpp): its port, or "direct port: {}" /
    // "bind: {}".
    yol::Result<std::uint16_t, std::string> start_receiver();

    // The direct receiver's connection bounds; set before start_receiver().
    DirectLimits& direct_limits() { return direct_limits_; }

    // Remembers the last refusal told to the page (empty: none); true when `key` differs.
    bool note_no_room(const std::string& key);

    // Where peers are asked to reach this device; set once by the application before use.
    void set_relays_to_tell(RelaysToTell relays) { relays_to_tell_ = std::move(relays); }
    std::vector<yol::stores::PeerRelay> relays_to_tell() const { return relays_to_tell_ ? relays_to_tell_() : std::vector<yol::stores::PeerRelay>{}; }

    // The port the running receiver listens on, if one runs.
    std::optional<std::uint16_t> running_port() const;
    void note_running_port(std::uint16_t port);

private:
    std::filesystem::path data_dir_;
    app::PeerState& peers_;
    app::ChatState& chats_;
    app::InboxState inbox_;
    ListenerBoard listeners_;
    std::mutex published_mutex_;
    std::map<std::string, PublishedSenders, std::less<>> published_senders_;
    RelayHealthBoard relay_health_;
    asio::any_io_executor pool_;
    EmitEvent emit_;
    SpawnTask spawn_;
    RelaysToTell relays_to_tell_;
    DirectLimits direct_limits_;
    std::mutex no_room_mutex_;
    std::string last_no_room_;
    mutable std::mutex port_mutex_;
    std::optional<std::uint16_t> running_port_;
};

}  // namespace yol::delivery

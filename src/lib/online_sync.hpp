// What keeps an online device's inbox current: a link to each home relay (relay_links.hpp), a
// drain (inbox_sync) at once when one rings, and, where the host polls, a drain every so often
// as a safety net: rarely while every home relay holds a link, often while one cannot. Runs on
// a thread of its own from construction to destruction.
//
// Events: "relay://link" {up} whenever whether every home relay is linked changes; after each
// drain "relay-sync" (inbox_sync's counts, when something was fetched) and "relay-sync-error"
// ({error}, or {error, relay_errors} when some home relays drained and others not), each
// distinct error once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/app.hpp"
#include "lib/relay_links.hpp"
#include "lib/sync_wake.hpp"

namespace yol::app {

inline constexpr const char* kRelayLinkEvent = "relay://link";

// How often the host drains without a ring.
struct HostPolls {
    std::chrono::milliseconds linked{60'000};   // while every home relay holds a link
    std::chrono::milliseconds unlinked{5'000};  // while one does not (an older relay, no network)
};

// How links are kept: YOL_LINK_RETRY_MS, when set to a positive number, replaces the first wait
// before a link is attached again; YOL_LINKS=0 holds none, the device then polls only (tests of
// what polling alone does).
std::optional<relay::LinkRetryPolicy> links_from_env();

class OnlineSync {
public:
    // `polls`: nullopt when someone else polls (the window's page); then the host drains on
    // rings only. `links`: nullopt holds none. The App must outlive this.
    OnlineSync(App& app, std::optional<HostPolls> polls,
               std::optional<relay::LinkRetryPolicy> links = relay::LinkRetryPolicy{});
    // Ends the loop (after a drain that runs) and every link.
    ~OnlineSync();
    OnlineSync(const OnlineSync&) = delete;
    OnlineSync& operator=(const OnlineSync&) = delete;

    // {up, links: [{host, port, state: "up" | "down" | "unsupported"}]}
    nlohmann::ordered_json link_state() const;

private:
    void run();
    void refresh_links();
    void drain();
    void tell_link_state();

    App& app_;
    std::optional<HostPolls> polls_;
    bool with_links_;
    SyncWake wake_;
    RelayLinks links_;
    std::optional<bool> told_up_;
    bool unresolved_ = false;  // a home relay whose address could not be looked up
    SyncWake::Clock::time_point refreshed_at_{};
    std::string last_error_;
    std::thread thread_;
};

}  // namespace yol::app

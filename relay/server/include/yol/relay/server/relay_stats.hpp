// Counters of what the relay did, logged as one line per interval instead of a line per
// connection, so that a flood of connections cannot flood the log.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "yol/relay/server/error_code.hpp"

namespace yol::relay::server {

struct RelayStats {
    std::atomic<std::uint64_t> connections{0};         // accepted and served
    std::atomic<std::uint64_t> connection_limit{0};    // closed at once: relay-wide limit
    std::atomic<std::uint64_t> evicted{0};  // handshake unfinished, closed to make room at that limit
    std::atomic<std::uint64_t> address_limit{0};       // closed at once: the address's share
    std::atomic<std::uint64_t> prefix_limit{0};        // closed at once: the address's network's share
    std::atomic<std::uint64_t> address_rate{0};        // closed at once: the address connects too fast
    std::atomic<std::uint64_t> handshake_failures{0};  // including time limits and evictions
    std::atomic<std::uint64_t> no_request{0};          // handshake done, no request in time
    std::atomic<std::uint64_t> reply_failures{0};
    std::atomic<std::uint64_t> deliveries{0};
    std::atomic<std::uint64_t> fetches{0};
    std::atomic<std::uint64_t> acks{0};
    std::atomic<std::uint64_t> sender_lists{0};  // lists of senders set by mailbox owners
    std::atomic<std::uint64_t> bytes_in{0};   // envelope bytes stored
    std::atomic<std::uint64_t> bytes_out{0};  // envelope bytes handed out
    std::atomic<std::uint64_t> links{0};       // links attached
    std::atomic<std::uint64_t> rings{0};       // LinkInbound queued to a link
    std::atomic<std::uint64_t> link_drops{0};  // links ended for not reading what they were sent
    std::array<std::atomic<std::uint64_t>, kErrorCodeCount> refused{};

    void count_refusal(ErrorCode code) { refused[static_cast<std::size_t>(code)].fetch_add(1); }

    // "connections=3 ... refused[mailbox-full=1 too-large=2]" for the counts since the last
    // call, which starts the next interval; empty when nothing happened.
    std::string take_summary();
};

}  // namespace yol::relay::server

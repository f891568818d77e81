// One attached link on the relay's side: the rings queued for the device, a Hello whenever
// nothing was sent for a while, and the end of the link when the device stops reading or says
// anything but a Hello.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "yol/noise/channel.hpp"
#include "yol/relay/server/link_registry.hpp"
#include "yol/relay/server/relay_stats.hpp"

namespace yol::relay::server {

struct LinkOptions {
    // A Hello goes out after this long without anything sent, so the device can tell a live
    // link from a dead one (it gives up after kLinkSilenceLimit) and middleboxes keep the flow.
    std::chrono::milliseconds hello_interval{30'000};
    // Rings waiting behind a write that cannot complete: one more and the link is dropped.
    std::size_t max_queued_rings = 64;
    // The kernel's send buffer for a link: small, so a device that stops reading is found soon.
    int send_buffer_bytes = 8192;
    // Sent data unacknowledged this long (a device gone without a word) ends the link.
    std::chrono::milliseconds unacknowledged_limit{75'000};
    // What the Hello tells of the largest envelope the relay takes (the server sets it).
    std::uint32_t max_envelope_bytes = 0;
};

// Why a link ended, for the counters.
enum class LinkEnd { Closed, NotReading, SentOther };

// What the server does around a link: end the one it replaces (one per device key), and tell
// the store when the device holds its link here and when it no longer does.
struct LinkHooks {
    std::function<void(LinkRegistry::LinkId replaced)> replaced;
    std::function<void(const Key32& device, bool held)> held;
};

// Serves the link until it ends; the device is registered under its key meanwhile.
asio::awaitable<LinkEnd> serve_link(yol::noise::SecureChannel& channel, LinkRegistry& registry,
                                    LinkRegistry::LinkId id, const LinkOptions& options, RelayStats& stats,
                                    LinkHooks hooks);

}  // namespace yol::relay::server

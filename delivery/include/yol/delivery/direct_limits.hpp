// What connections may take from the direct receiver: strangers that never finish a handshake
// cannot crowd out a paired device, the relay sync or the stores' files, and one paired
// device cannot hold many channels open at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace yol::delivery {

struct DirectLimits {
    // Connections at once, finished handshakes included. When all are taken, the oldest one
    // still in its handshake makes room for a new one.
    std::size_t max_connections = 64;
    // Unfinished handshakes one address may hold at once; more are closed as they come.
    std::size_t max_handshakes_per_address = 4;
    // The handshake's deadline, and the shorter one while more than half of the places are taken.
    std::chrono::milliseconds handshake_timeout{3'000};
    std::chrono::milliseconds busy_handshake_timeout{1'000};
    // Channels one paired device may hold open at once.
    std::size_t max_channels_per_peer = 4;
};

// The receiver's connection places: max_connections, but never more than a quarter of the
// descriptors the process may hold (`descriptors`, nullopt: no limit), so the relay sync and
// the stores always find spare ones. At least one.
std::size_t connection_places(const DirectLimits& limits, std::optional<std::uint64_t> descriptors);

}  // namespace yol::delivery

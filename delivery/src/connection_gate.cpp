/*
 * Keeps the bookkeeping that bounds open connections, handshakes per address and channels per
 * peer. An admitted id goes from open() through finish_handshake() to close(), counted against its
 * address in the first stage and its peer in the second. One mutex covers the table and both
 * counts. No socket is touched here: the caller ends the evicted and overdue ids it is given, and
 * calls close() for every id admitted.
 */
#include "yol/delivery/connection_gate.hpp"

#include <algorithm>

namespace yol::delivery {

namespace {

// Lowers a count and forgets it at zero.
void count_down(std::map<std::string, std::size_t>& counts, const std::string& key) {
    const auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

std::size_t connection_places(const DirectLimits& limits, std::optional<std::uint64_t> descriptors) {
    std::size_t places = limits.max_connections;
    // A quarter of the descriptors at most: 256 allow 64 places, while 3 give 0, which the last
    // line raises to 1.
    if (descriptors) places = static_cast<std::size_t>(std::min<std::uint64_t>(places, *descriptors / 4));
    return std::max<std::size_t>(places, 1);
}

ConnectionGate::ConnectionGate(const DirectLimits& limits, std::size_t places)
    : limits_(limits),
      table_({.max_connections = places,
              .handshake_timeout = limits.handshake_timeout,
              .busy_handshake_timeout = limits.busy_handshake_timeout}) {}

// The caller holds mutex_. A second call for the same id finds nothing, so no count drops twice.
void ConnectionGate::forget_handshake_locked(Id id) {
    const auto it = shaking_from_.find(id);
    if (it == shaking_from_.end()) return;
    // The key is a reference into the entry, so the entry is erased afterwards.
    count_down(per_address_, it->second);
    shaking_from_.erase(it);
}

ConnectionGate::Admission ConnectionGate::open(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Admission out;
    // Checked first, so that nobody is pushed out for a connection refused anyway.
    if (const auto held = per_address_.find(address);
        held != per_address_.end() && held->second >= limits_.max_handshakes_per_address)
        return out;
    const auto place = table_.open(now);
    if (place.evicted) forget_handshake_locked(*place.evicted);
    // Reported even when no place was given, since the evicted connection must still be ended.
    out.evicted = place.evicted;
    if (!place.id) return out;
    out.id = place.id;
    shaking_from_.emplace(*place.id, address);
    ++per_address_[address];
    return out;
}

ConnectionGate::Served ConnectionGate::finish_handshake(Id id, const std::string& peer) {
    std::lock_guard lock(mutex_);
    // The id may have been pushed out or timed out while its handshake ran.
    if (!table_.finish_handshake(id)) return Served::Ended;
    forget_handshake_locked(id);
    if (per_peer_[peer] >= limits_.max_channels_per_peer) {
        // The lookup above creates a zero entry, which would linger if the limit is 0. A busy
        // peer's connection keeps its table place until close().
        if (per_peer_[peer] == 0) per_peer_.erase(peer);
        return Served::PeerBusy;
    }
    ++per_peer_[peer];
    channel_of_.emplace(id, peer);
    return Served::Yes;
}

void ConnectionGate::close(Id id) {
    std::lock_guard lock(mutex_);
    // Works from either stage, as whichever record is absent is skipped.
    forget_handshake_locked(id);
    if (const auto it = channel_of_.find(id); it != channel_of_.end()) {
        count_down(per_peer_, it->second);
        channel_of_.erase(it);
    }
    table_.close(id);
}

std::vector<ConnectionGate::Id> ConnectionGate::overdue(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto ids = table_.overdue(now);
    // Frees the address's count now, without waiting for the session to close.
    for (const auto id : ids) forget_handshake_locked(id);
    return ids;
}

}  // namespace yol::delivery

// Who may hold a connection to the direct receiver, decided without sockets: a place in the
// server's connection table (the oldest unfinished handshake makes room when it is full), a
// share of the unfinished handshakes per address, and a number of channels per paired device.
// The receiver closes the connections it names.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "yol/base/connection_table.hpp"
#include "yol/delivery/direct_limits.hpp"

namespace yol::delivery {

class ConnectionGate {
public:
    using Clock = yol::ConnectionTable::Clock;
    using Id = yol::ConnectionTable::Id;

    // `places`: connection_places() of the limits.
    ConnectionGate(const DirectLimits& limits, std::size_t places);

    struct Admission {
        std::optional<Id> id;       // none: refused (the address holds its share, or every place is served)
        std::optional<Id> evicted;  // an unfinished handshake that gave up its place: close it
    };
    // `address`: where the connection comes from, as text.
    Admission open(const std::string& address, Clock::time_point now = Clock::now());

    enum class Served {
        Yes,       // the peer's channel is served
        Ended,     // pushed out or overdue just as its handshake finished: the receiver is closing it
        PeerBusy,  // the peer holds its share of channels already: close this one
    };
    // The handshake finished; `peer` is the initiator's static key.
    Served finish_handshake(Id id, const std::string& peer);
    // Frees whatever the connection held; nothing happens for one already ended.
    void close(Id id);
    // Unfinished handshakes past the deadline for the present load, taken out, oldest first.
    std::vector<Id> overdue(Clock::time_point now = Clock::now());
    std::chrono::milliseconds handshake_deadline() const { return table_.handshake_deadline(); }
    std::size_t open_count() const { return table_.open_count(); }

private:
    void forget_handshake_locked(Id id);

    const DirectLimits limits_;
    yol::ConnectionTable table_;
    std::mutex mutex_;
    std::map<Id, std::string> shaking_from_;         // unfinished handshake -> its address
    std::map<std::string, std::size_t> per_address_;  // unfinished handshakes by address
    std::map<Id, std::string> channel_of_;           // served channel -> its peer
    std::map<std::string, std::size_t> per_peer_;     // served channels by peer
};

}  // namespace yol::delivery

// A server's open connections in the order they came, and which of them finished the Noise
// handshake. It decides, without sockets, who gets a place when the server is full and who has
// waited too long for a handshake; the server closes the connections it names. The relay and
// the direct receiver both keep one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace yol {

struct ConnectionCaps {
    std::size_t max_connections = 1024;
    std::chrono::milliseconds handshake_timeout{5'000};
    // Applies instead, when shorter, while more than half of max_connections are open.
    std::chrono::milliseconds busy_handshake_timeout{1'500};
};

class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    explicit ConnectionTable(ConnectionCaps caps) : caps_(caps) {}

    struct Admission {
        std::optional<Id> id;       // none: refused, every place is held by a finished handshake
        std::optional<Id> evicted;  // the connection that gave up its place and must be closed
    };
    // A place for a new connection; when all are taken, the oldest connection still in its
    // handshake gives up its own. One that finished the handshake is never pushed out.
    Admission open(Clock::time_point now = Clock::now());
    // False when the table already ended this connection (pushed out or past its deadline).
    bool finish_handshake(Id id);
    // Frees the place; nothing happens for a connection the table already ended.
    void close(Id id);
    // Takes out and returns the connections whose handshake outlived the deadline that applies
    // at the present load, oldest first.
    std::vector<Id> overdue(Clock::time_point now = Clock::now());
    std::chrono::milliseconds handshake_deadline() const;
    std::size_t open_count() const;

private:
    std::chrono::milliseconds deadline_locked() const;

    const ConnectionCaps caps_;
    mutable std::mutex mutex_;
    Id next_id_ = 1;
    // Ids grow with time, so this map iterates oldest first.
    std::map<Id, Clock::time_point> handshaking_;
    std::set<Id> finished_;
};

}  // namespace yol

/*
 * Admits connections up to a cap and tracks how far they have got. An admitted connection gets an
 * id and waits in handshaking_ until finish_handshake moves it to finished_, or until close,
 * overdue or an eviction drops it. The public methods take mutex_ themselves, while
 * deadline_locked expects it to be held already. Only ids and times are kept here, so the caller
 * has to shut down the connections whose ids open or overdue hands back.
 */
#include "yol/base/connection_table.hpp"

#include <algorithm>

namespace yol {

ConnectionTable::Admission ConnectionTable::open(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Admission out;
    if (handshaking_.size() + finished_.size() >= caps_.max_connections) {
        // A finished connection is not evicted for a newcomer: if all are finished, the result
        // carries no id and the newcomer is refused.
        if (handshaking_.empty()) return out;
        out.evicted = handshaking_.begin()->first;
        handshaking_.erase(handshaking_.begin());
    }
    out.id = next_id_++;
    handshaking_.emplace(*out.id, now);
    return out;
}

bool ConnectionTable::finish_handshake(Id id) {
    std::lock_guard lock(mutex_);
    if (handshaking_.erase(id) == 0) return false;
    finished_.insert(id);
    return true;
}

void ConnectionTable::close(Id id) {
    std::lock_guard lock(mutex_);
    if (handshaking_.erase(id) == 0) finished_.erase(id);
}

std::vector<ConnectionTable::Id> ConnectionTable::overdue(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto deadline = deadline_locked();
    std::vector<Id> out;
    // Stopping at the first entry still in time relies on handshaking_ iterating in the order of
    // opening.
    while (!handshaking_.empty() && now - handshaking_.begin()->second >= deadline) {
        out.push_back(handshaking_.begin()->first);
        handshaking_.erase(handshaking_.begin());
    }
    return out;
}

std::chrono::milliseconds ConnectionTable::deadline_locked() const {
    // With a cap of 10, 5 open connections are not busy (10 > 10 is false) but 6 are.
    const bool busy = 2 * (handshaking_.size() + finished_.size()) > caps_.max_connections;
    return busy ? std::min(caps_.busy_handshake_timeout, caps_.handshake_timeout) : caps_.handshake_timeout;
}

std::chrono::milliseconds ConnectionTable::handshake_deadline() const {
    std::lock_guard lock(mutex_);
    return deadline_locked();
}

std::size_t ConnectionTable::open_count() const {
    std::lock_guard lock(mutex_);
    return handshaking_.size() + finished_.size();
}

}  // namespace yol

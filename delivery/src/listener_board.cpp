/*
 * Tracks listeners from opening to outcome under one mutex. Opening hands out an id and makes that
 * entry the current one, which is all that queries see. A replaced entry that still waits stays in
 * the map, so cancel_all can reach it, and goes when its outcome arrives.
 */
#include "yol/delivery/listener_board.hpp"

#include <utility>
#include <vector>

namespace yol::delivery {

std::uint64_t ListenerBoard::open(std::function<void()> cancel) {
    std::lock_guard l(m_);
    const std::uint64_t id = next_++;
    // The previous card is no longer asked about; forget it once it has ended.
    if (auto it = entries_.find(current_); it != entries_.end() && it->second.state != "waiting") entries_.erase(it);
    Entry e;
    e.cancel = std::move(cancel);
    entries_.emplace(id, std::move(e));
    current_ = id;
    return id;
}

void ListenerBoard::finish(std::uint64_t id, Entry&& outcome) {
    // Declared before the guard because locals are destroyed in reverse order; what the callback
    // captured is then released after the unlock.
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard l(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    dropped = std::move(it->second.cancel);
    if (id != current_) {
        entries_.erase(it);
        return;
    }
    Entry& e = it->second;
    // A failure after a cancel request counts as the cancellation, without error text; a pairing
    // that completed anyway stays "paired".
    e.state = outcome.state == "failed" && e.cancel_asked ? "cancelled" : outcome.state;
    e.peer = std::move(outcome.peer);
    e.error = e.state == "failed" ? std::move(outcome.error) : std::string();
}

void ListenerBoard::paired(std::uint64_t id, Json peer) {
    Entry e;
    e.state = "paired";
    e.peer = std::move(peer);
    finish(id, std::move(e));
}

void ListenerBoard::failed(std::uint64_t id, std::string error) {
    Entry e;
    e.state = "failed";
    e.error = std::move(error);
    finish(id, std::move(e));
}

ListenerBoard::Json ListenerBoard::current() const {
    std::lock_guard l(m_);
    Json out = Json::object();
    auto it = entries_.find(current_);
    if (it == entries_.end()) {
        out["state"] = "none";
        out["peer"] = nullptr;
        out["error"] = nullptr;
        return out;
    }
    const Entry& e = it->second;
    // Reads as cancelled from the request on, though the entry waits until its listener reports.
    out["state"] = e.state == "waiting" && e.cancel_asked ? "cancelled" : e.state;
    out["peer"] = e.state == "paired" ? e.peer : Json(nullptr);
    out["error"] = e.state == "failed" ? Json(e.error) : Json(nullptr);
    return out;
}

std::size_t ListenerBoard::cancel_all() {
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard l(m_);
        for (auto& [id, e] : entries_) {
            if (e.state != "waiting" || e.cancel_asked) continue;
            e.cancel_asked = true;
            // Moved out to run after the unlock: a callback that reports back at once needs this
            // same mutex.
            if (e.cancel) cancels.push_back(std::move(e.cancel));
        }
    }
    for (auto& c : cancels) c();
    return cancels.size();
}

}  // namespace yol::delivery

/*
 * Holds one link client per wanted home relay and reports when all of them are up. The caller
 * passes the wanted list to follow, looks up addresses for the relays it returns, and hands each
 * to attach. Clients report back by link id to a shared board, whose mutex guards the links, their
 * status and the callbacks. Replacing or dropping a link retires its id, so late reports from the
 * old client are ignored.
 */
#include "lib/relay_links.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace yol::app {

using relay::LinkStatus;

// Shared with every link's callbacks, so one that comes late finds `closed` instead of freed
// memory. The callbacks passed in run under its lock: none can run once the destructor took it.
struct RelayLinks::Board {
    mutable std::mutex m;
    bool closed = false;
    // Called with `m` held, so they must not call back into RelayLinks, whose methods lock the
    // same non-recursive mutex.
    Callbacks callbacks;
    std::vector<RelayEndpoint> wanted;
    yol::Key32 own_public{};
    std::vector<Link> links;
    std::map<std::uint64_t, LinkStatus> status;  // of the links in `links` only
    // Ids only count up and are not reused, so a report from a replaced client cannot be taken for
    // its successor's.
    std::uint64_t next_id = 0;

    const Link* link_to(const RelayEndpoint& relay) const {
        auto it = std::find_if(links.begin(), links.end(),
                               [&](const Link& l) { return l.relay == relay && l.own_public == own_public; });
        return it == links.end() ? nullptr : &*it;
    }
    LinkStatus status_of(const RelayEndpoint& relay) const {
        const Link* link = link_to(relay);
        if (!link) return LinkStatus::Down;
        auto it = status.find(link->id);
        return it == status.end() ? LinkStatus::Down : it->second;
    }
    // An empty list is not linked; without the first test all_of would return true for it.
    bool linked() const {
        return !wanted.empty() &&
               std::all_of(wanted.begin(), wanted.end(), [&](const auto& r) { return status_of(r) == LinkStatus::Up; });
    }

    void on_status(std::uint64_t id, LinkStatus now) {
        std::lock_guard lock(m);
        auto it = status.find(id);
        // No status entry means the link was dropped or replaced since the client sent this.
        if (closed || it == status.end()) return;
        const bool before = linked();
        it->second = now;
        // Coming up rings as well, since a ring may have been missed while the link was down.
        if (now == LinkStatus::Up && callbacks.ring) callbacks.ring();
        // Only a change of the overall answer is told: with two relays, the first coming up
        // changes nothing, the second turns false into true.
        if (linked() != before && callbacks.changed) callbacks.changed();
    }
    void on_ring(std::uint64_t id) {
        std::lock_guard lock(m);
        if (!closed && status.contains(id) && callbacks.ring) callbacks.ring();
    }
};

RelayLinks::RelayLinks(asio::any_io_executor executor, Callbacks callbacks, relay::LinkRetryPolicy policy)
    : executor_(std::move(executor)), policy_(policy), board_(std::make_shared<Board>()) {
    board_->callbacks = std::move(callbacks);
}

RelayLinks::~RelayLinks() {
    // Declared outside the locked block, so the clients are destroyed after the mutex is released
    // and a callback waiting for it can finish.
    std::vector<Link> ending;
    {
        std::lock_guard lock(board_->m);
        board_->closed = true;
        ending = std::move(board_->links);
        board_->status.clear();
    }
    // Each client's destructor stops it.
}

std::unique_ptr<relay::LinkClient> RelayLinks::start_client(std::uint64_t id, const Link& link) {
    // Weak, because the board owns the links, which own the clients and their callbacks: a shared
    // pointer would form a cycle and keep them all alive.
    std::weak_ptr<Board> board = board_;
    relay::LinkCallbacks callbacks;
    callbacks.ring = [board, id](const yol::Key32&, const relay::EnvelopeId&) {
        if (auto b = board.lock()) b->on_ring(id);
    };
    callbacks.status = [board, id](LinkStatus status) {
        if (auto b = board.lock()) b->on_status(id, status);
    };
    auto client = std::make_unique<relay::LinkClient>(executor_, link.address, link.own, link.relay_key,
                                                      std::move(callbacks), policy_);
    client->start();
    return client;
}

// Ends links that are no longer wanted or use another key, keeps the rest, and returns the relays
// still to attach. With links to A and B and a new list of B and C, A ends, B stays untouched and
// C is returned. An empty list ends every link.
std::vector<RelayEndpoint> RelayLinks::follow(const yol::KeyPair& own, const std::vector<RelayEndpoint>& relays) {
    std::vector<Link> ending;
    std::vector<RelayEndpoint> missing;
    {
        std::lock_guard lock(board_->m);
        // Taken before the wanted list is replaced, as linked() depends on that list as well as on
        // the links.
        const bool before = board_->linked();
        board_->wanted = relays;
        board_->own_public = own.public_key;
        auto& links = board_->links;
        for (auto it = links.begin(); it != links.end();) {
            const bool kept = it->own_public == own.public_key &&
                              std::find(relays.begin(), relays.end(), it->relay) != relays.end();
            if (kept) {
                ++it;
                continue;
            }
            board_->status.erase(it->id);
            ending.push_back(std::move(*it));
            it = links.erase(it);
        }
        for (const auto& relay : relays)
            if (!board_->link_to(relay)) missing.push_back(relay);
        if (board_->linked() != before && board_->callbacks.changed) board_->callbacks.changed();
    }
    return missing;
}

void RelayLinks::attach(const yol::KeyPair& own, const RelayEndpoint& relay, asio::ip::tcp::endpoint address,
                        const yol::Key32& relay_key) {
    std::lock_guard lock(board_->m);
    auto& b = *board_;
    const bool wanted = std::find(b.wanted.begin(), b.wanted.end(), relay) != b.wanted.end();
    // Checked again because the address is looked up between follow and attach without the lock,
    // and the wanted list or key may have changed meanwhile. A second attach for the same relay
    // does nothing.
    if (b.closed || !wanted || own.public_key != b.own_public || b.link_to(relay)) return;
    Link link{relay, own.public_key, b.next_id++, address, relay_key, own, nullptr};
    // The entry must exist before the client starts, or its first report would be dropped as
    // unknown.
    b.status.emplace(link.id, LinkStatus::Down);
    link.client = start_client(link.id, link);
    b.links.push_back(std::move(link));
}

void RelayLinks::reattach_all() {
    // Declared before the lock, so it is destroyed after the lock is released, and the old clients
    // end outside it.
    std::vector<std::unique_ptr<relay::LinkClient>> ending;
    std::lock_guard lock(board_->m);
    auto& b = *board_;
    if (b.closed) return;
    const bool before = b.linked();
    for (auto& link : b.links) {
        b.status.erase(link.id);
        ending.push_back(std::move(link.client));
        // The new client gets a new id and starts as Down, at the address already known; no new
        // lookup is made.
        link.id = b.next_id++;
        b.status.emplace(link.id, LinkStatus::Down);
        link.client = start_client(link.id, link);
    }
    if (b.linked() != before && b.callbacks.changed) b.callbacks.changed();
}

bool RelayLinks::linked() const {
    std::lock_guard lock(board_->m);
    return board_->linked();
}

std::vector<RelayLinks::Shown> RelayLinks::states() const {
    std::lock_guard lock(board_->m);
    std::vector<Shown> out;
    // Lists every wanted relay, including one without a link, which shows as Down.
    for (const auto& relay : board_->wanted) out.push_back({relay, board_->status_of(relay)});
    return out;
}

}  // namespace yol::app

/*
 * Keeps at most one live link per device key, with its id and ring callback, under one mutex.
 * Attaching again replaces the record and returns the old id, so the caller can end that link. The
 * replaced link's own detach then finds a different id and leaves its successor's record alone.
 */
#include "yol/relay/server/link_registry.hpp"

#include <utility>

namespace yol::relay::server {

std::optional<LinkRegistry::LinkId> LinkRegistry::attach(const Key32& device, LinkId id, Ring ring) {
    std::lock_guard lock(mutex_);
    const auto it = links_.find(device);
    if (it == links_.end()) {
        links_.emplace(device, Entry{id, std::move(ring)});
        return std::nullopt;
    }
    const LinkId replaced = it->second.id;
    it->second = Entry{id, std::move(ring)};
    return replaced;
}

bool LinkRegistry::detach(const Key32& device, LinkId id) {
    std::lock_guard lock(mutex_);
    const auto it = links_.find(device);
    if (it == links_.end() || it->second.id != id) return false;
    links_.erase(it);
    return true;
}

bool LinkRegistry::ring(const Key32& to, const Key32& from, const EnvelopeId& id) const {
    Ring ring;
    {
        std::lock_guard lock(mutex_);
        const auto it = links_.find(to);
        if (it == links_.end()) return false;
        // The callback is copied, so the link may be detached before it runs. True means the
        // callback was called, not that the device was reached.
        ring = it->second.ring;
    }
    ring(from, id);  // outside the lock: it posts to the link's strand
    return true;
}

std::vector<LinkRegistry::LinkId> LinkRegistry::all() const {
    std::lock_guard lock(mutex_);
    std::vector<LinkId> out;
    out.reserve(links_.size());
    for (const auto& [device, entry] : links_) out.push_back(entry.id);
    return out;
}

std::size_t LinkRegistry::size() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

}  // namespace yol::relay::server

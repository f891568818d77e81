// Which device keys hold a link to this relay instance, and how to ring each. It knows no
// sockets: a link registers a callback that queues the ring on its own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "yol/relay/server/mailbox_store.hpp"

namespace yol::relay::server {

class LinkRegistry {
public:
    using LinkId = std::uint64_t;
    // Called with the sender and the new envelope's id; must not block (it queues).
    using Ring = std::function<void(const Key32& from, const EnvelopeId& id)>;

    // The device's link is now `id`; the link it replaces (one per device key), if any.
    std::optional<LinkId> attach(const Key32& device, LinkId id, Ring ring);
    // Forgets the device's link if it is still `id` (a replaced link leaves its successor alone).
    // True when it was.
    bool detach(const Key32& device, LinkId id);
    // Rings the device's link; false when it holds none here.
    bool ring(const Key32& to, const Key32& from, const EnvelopeId& id) const;
    // Every link held, to end them all on stop.
    std::vector<LinkId> all() const;
    std::size_t size() const;

private:
    struct Entry {
        LinkId id;
        Ring ring;
    };
    mutable std::mutex mutex_;
    std::map<Key32, Entry> links_;
};

}  // namespace yol::relay::server

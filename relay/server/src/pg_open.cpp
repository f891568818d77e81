// The PostgreSQL store and its rings, where libpq is built in.
#include "yol/relay/server/pg_ring_listener.hpp"
#include "yol/relay/server/pg_store.hpp"
#include "yol/relay/server/store_open.hpp"

namespace yol::relay::server {

// Hands the store out through the MailboxStore interface and passes an open error on unchanged.
yol::Result<std::unique_ptr<MailboxStore>, std::string> open_pg_store(const std::string& uri, MailboxLimits limits) {
    auto pg = PgMailboxStore::open(uri, limits);
    if (!pg) return yol::unexpected(pg.error());
    return std::unique_ptr<MailboxStore>(std::move(pg).value());
}

yol::Result<StopRings, std::string> listen_for_rings(asio::io_context& io, const std::string& db, MailboxStore& store,
                                                     std::function<void(const RingNote&)> ring) {
    auto* pg = dynamic_cast<PgMailboxStore*>(&store);
    // Any other store has no channel to listen on, so stopping does nothing.
    if (!pg) return StopRings([] {});
    auto listener = PgRingListener::open(io, db, std::move(ring));
    if (!listener) return yol::unexpected(listener.error());
    std::shared_ptr<PgRingListener> rings = std::move(listener).value();
    // The store learns the channel name only once the listener is listening on it.
    pg->set_ring_channel(rings->channel());
    // The stop function owns the listener. Dropping its last copy stops the listening too, through
    // the destructor.
    return StopRings([rings] { rings->stop(); });
}

}  // namespace yol::relay::server

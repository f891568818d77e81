// A yol-relay built without libpq (the PostgreSQL store is Linux-only): SQLite alone.
#include "yol/relay/server/store_open.hpp"

namespace yol::relay::server {

yol::Result<std::unique_ptr<MailboxStore>, std::string> open_pg_store(const std::string&, MailboxLimits) {
    return yol::unexpected(std::string(
        "postgresql: this yol-relay is built without PostgreSQL (the PostgreSQL store is Linux-only); use a SQLite file"));
}

yol::Result<StopRings, std::string> listen_for_rings(asio::io_context&, const std::string&, MailboxStore&,
                                                     std::function<void(const RingNote&)>) {
    return StopRings([] {});
}

}  // namespace yol::relay::server

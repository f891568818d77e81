/*
 * Picks the mailbox backend from the database string: PostgreSQL URIs go to the pg store, and
 * anything else is taken as a UTF-8 path for SQLite.
 */
#include "yol/relay/server/store_open.hpp"

#include "yol/base/utf8_path.hpp"

namespace yol::relay::server {

bool is_database_uri(std::string_view db) {
    return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

yol::Result<std::unique_ptr<MailboxStore>, std::string> open_mailbox_store(const std::string& db,
                                                                                    MailboxLimits limits,
                                                                                    std::uint64_t reserve_bytes) {
    // reserve_bytes reaches only the SQLite store.
    if (is_database_uri(db)) return open_pg_store(db, limits);
    auto sqlite = SqliteMailboxStore::open(yol::path_from_utf8(db), limits, reserve_bytes);
    if (!sqlite) return yol::unexpected(sqlite.error());
    return std::unique_ptr<MailboxStore>(std::move(sqlite).value());
}

}  // namespace yol::relay::server

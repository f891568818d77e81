// The store behind --db: a file path is SQLite, a postgresql:// URI is PostgreSQL.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "yol/relay/server/mailbox_store.hpp"
#include "yol/relay/server/ring_note.hpp"
#include "yol/relay/server/sqlite_store.hpp"

namespace yol::relay::server {

bool is_database_uri(std::string_view db);

yol::Result<std::unique_ptr<MailboxStore>, std::string> open_mailbox_store(
    const std::string& db, MailboxLimits limits, std::uint64_t reserve_bytes = SqliteMailboxStore::kDefaultReserveBytes);

// The PostgreSQL store (pg_open.cpp), built where libpq is: Linux. Elsewhere (pg_absent.cpp)
// it says that this yol-relay has none.
yol::Result<std::unique_ptr<MailboxStore>, std::string> open_pg_store(const std::string& uri, MailboxLimits limits);

// Several instances on one PostgreSQL database ring each other's links through it: for such a
// store, listens on a channel of this instance's own and has the store record it. Listening
// lasts as long as the returned function; calling it stops. Nothing to do for another store.
using StopRings = std::function<void()>;
yol::Result<StopRings, std::string> listen_for_rings(asio::io_context& io, const std::string& db, MailboxStore& store,
                                                     std::function<void(const RingNote&)> ring);

}  // namespace yol::relay::server

// The store behind --db: a file path is SQLite, a postgresql:// URI is PostgreSQL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "yol/relay/server/mailbox_store.hpp"
#include "yol/relay/server/sqlite_store.hpp"

namespace yol::relay::server {

bool is_database_uri(std::string_view db);

yol::Result<std::unique_ptr<MailboxStore>, std::string> open_mailbox_store(
    const std::string& db, MailboxLimits limits, std::uint64_t reserve_bytes = SqliteMailboxStore::kDefaultReserveBytes);

}  // namespace yol::relay::server

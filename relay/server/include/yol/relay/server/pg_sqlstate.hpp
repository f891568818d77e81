// What the relay does about a failed PostgreSQL statement, decided on the SQLSTATE libpq reports
// with the result (PG_DIAG_SQLSTATE), never on the message text.
#pragma once

#include <string_view>

namespace yol::relay::server {

enum class PgFailure {
    Retry,        // the transaction lost a deadlock or serialisation conflict; run it again
    StorageFull,  // the database's disk is full
    Other,        // anything else: an internal failure
};

PgFailure classify_sqlstate(std::string_view sqlstate);

}  // namespace yol::relay::server

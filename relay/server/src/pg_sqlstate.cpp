/*
 * Sorts a PostgreSQL error code into retry, storage full or other, so that callers can choose
 * between repeating and reporting.
 */
#include "yol/relay/server/pg_sqlstate.hpp"

namespace yol::relay::server {

PgFailure classify_sqlstate(std::string_view sqlstate) {
    if (sqlstate == "40P01" /* deadlock_detected */ || sqlstate == "40001" /* serialization_failure */)
        return PgFailure::Retry;
    if (sqlstate == "53100" /* disk_full */) return PgFailure::StorageFull;
    return PgFailure::Other;
}

}  // namespace yol::relay::server

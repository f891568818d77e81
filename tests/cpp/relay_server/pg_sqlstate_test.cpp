#include <gtest/gtest.h>

#include "yol/relay/server/pg_sqlstate.hpp"

namespace {

using yol::relay::server::classify_sqlstate;
using yol::relay::server::PgFailure;

TEST(PgSqlState, DecidesOnTheCodeAlone) {
    const struct {
        const char* state;
        PgFailure failure;
    } cases[] = {
        {"40P01", PgFailure::Retry},       // deadlock detected
        {"40001", PgFailure::Retry},       // serialization failure
        {"53100", PgFailure::StorageFull}, // disk full
        {"53200", PgFailure::Other},       // out of memory: not the disk
        {"40002", PgFailure::Other},       // another transaction rollback class
        {"23505", PgFailure::Other},       // unique violation
        {"", PgFailure::Other},            // no result at all
        {"40p01", PgFailure::Other},       // codes are upper case; no loose match
    };
    for (const auto& c : cases) EXPECT_EQ(classify_sqlstate(c.state), c.failure) << c.state;
}

}  // namespace

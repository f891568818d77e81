// The envelope limits the app relies on are the encoder's: a Deliver or a FetchResult of the
// largest envelope is exactly one transport message, one byte more is not.
#include <gtest/gtest.h>

#include <cstdint>

#include "yol/noise/limits.hpp"
#include "yol/relay/server/request_handler.hpp"
#include "yol/relay/wire.hpp"

namespace {

namespace rl = yol::relay;

std::size_t deliver_size(std::size_t envelope) {
    return rl::encode_relay_message(rl::Deliver{rl::Bytes(rl::kDeviceKeyLen, 1), rl::Bytes(envelope, 0)}).size();
}

// The largest reply for one envelope: longest id, sender and time, and has_more.
std::size_t fetch_result_size(std::size_t envelope) {
    rl::FetchResult r;
    r.envelopes.push_back({rl::Bytes(rl::kEnvelopeIdLen, 1), rl::Bytes(rl::kDeviceKeyLen, 2), rl::Bytes(envelope, 0),
                           UINT64_MAX});
    r.has_more = true;
    return rl::encode_relay_message(r).size();
}

TEST(EnvelopeLimits, AreTheLargestEnvelopesOneTransportMessageCarries) {
    constexpr auto kMessage = yol::noise::kMaxTransportPlaintext;
    EXPECT_EQ(deliver_size(rl::kMaxDepositEnvelope), kMessage);
    EXPECT_GT(deliver_size(rl::kMaxDepositEnvelope + 1), kMessage);
    EXPECT_LE(fetch_result_size(rl::kMaxFetchableEnvelope), kMessage);
    EXPECT_GT(fetch_result_size(rl::kMaxFetchableEnvelope + 1), kMessage);
    // The relay refuses a deposit it could not hand back by the same number.
    EXPECT_EQ(rl::server::max_fetchable_envelope(), rl::kMaxFetchableEnvelope);
}

}  // namespace

// Which relay a send tries first, and how long a failed one waits: pure decisions, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "yol/delivery/relay_choice.hpp"

namespace {

using yol::delivery::Backoff;
using yol::delivery::RelayHealth;
using yol::delivery::RelayHealthMap;
using yol::relay::RelayEndpoint;

// The three share a host and differ in port and key, so the host alone cannot tell one relay's
// health from another's.
const RelayEndpoint kR1{"127.0.0.1", 7001, std::string(64, 'a')};
const RelayEndpoint kR2{"127.0.0.1", 7002, std::string(64, 'b')};
const RelayEndpoint kR3{"127.0.0.1", 7003, std::string(64, 'c')};

TEST(RelayChoice, ReadyRelaysInListOrderThenThoseBackingOff) {
    const std::vector<RelayEndpoint> list{kR1, kR2, kR3};
    auto backing_off_until = [](std::uint64_t at) { return RelayHealth{1, at, 1}; };
    // A relay without an entry in health counts as ready. order holds indexes into list: with kR1
    // waiting until 2000 at time 1000 it is 1, 2, 0. A wait that ends exactly at now is over, and
    // waiting relays keep their list order even when a later one is due sooner: kR1 until 5000 and
    // kR2 until 2000 give 2, 0, 1.
    struct Case {
        const char* name;
        RelayHealthMap health;
        std::uint64_t now;
        std::vector<std::size_t> order;
    } cases[] = {
        {"all reachable", {}, 1000, {0, 1, 2}},
        {"first backing off", {{yol::delivery::relay_key(kR1), backing_off_until(2000)}}, 1000, {1, 2, 0}},
        {"first's back-off over", {{yol::delivery::relay_key(kR1), backing_off_until(1000)}}, 1000, {0, 1, 2}},
        {"first two backing off", {{yol::delivery::relay_key(kR1), backing_off_until(5000)}, {yol::delivery::relay_key(kR2), backing_off_until(2000)}},
         1000, {2, 0, 1}},
        {"all backing off: tried anyway, in list order",
         {{yol::delivery::relay_key(kR1), backing_off_until(9000)}, {yol::delivery::relay_key(kR2), backing_off_until(2000)},
          {yol::delivery::relay_key(kR3), backing_off_until(3000)}},
         1000, {0, 1, 2}},
        // The same address with another key is another relay.
        {"same address, other key", {{yol::delivery::relay_key(RelayEndpoint{"127.0.0.1", 7001, std::string(64, 'd')}), backing_off_until(9000)}},
         1000, {0, 1, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(yol::delivery::relay_order(list, c.health, c.now), c.order) << c.name;
}

TEST(RelayChoice, BackOffDoublesFromThirtySecondsToFiveMinutesAndKeepsTheFirstFailure) {
    const Backoff backoff;  // the product's: 30 s doubling to 5 min
    std::optional<RelayHealth> h;
    const std::uint64_t waits[] = {30'000, 60'000, 120'000, 240'000, 300'000, 300'000};
    std::uint64_t now = 10'000;
    for (const auto wait : waits) {
        // Each result is fed into the next call, as in a run of failures with no success between
        // them. The first call gets an empty optional, which starts the run; the fifth wait would
        // double to 480,000 and is held at the limit of 300,000.
        h = yol::delivery::after_failure(h, now, backoff);
        EXPECT_EQ(h->retry_at_ms - now, wait) << "failure " << h->failures;
        EXPECT_EQ(h->unreachable_since_ms, 10'000u) << "since the first failure of the run";
        // Well past the longest wait, so the next failure comes after the relay was due again. The
        // clock moves on while unreachable_since_ms has to stay at 10,000.
        now += 1'000'000;
    }
    // A short first back-off (tests) doubles the same way.
    const auto short_one = yol::delivery::after_failure(std::nullopt, 0, Backoff{1500, 300'000});
    EXPECT_EQ(short_one.retry_at_ms, 1500u);
    EXPECT_EQ(yol::delivery::after_failure(short_one, 0, Backoff{1500, 300'000}).retry_at_ms, 3000u);
}

TEST(RelayChoice, APeersAnnouncedListWinsOverTheOwnRelays) {
    const std::vector<RelayEndpoint> own{kR1, kR2};
    EXPECT_EQ(yol::delivery::delivery_relays(own, std::nullopt), own);
    EXPECT_EQ(yol::delivery::delivery_relays(own, std::vector<RelayEndpoint>{kR3}), std::vector<RelayEndpoint>{kR3});
    EXPECT_EQ(yol::delivery::delivery_relays(own, std::vector<RelayEndpoint>{}), own) << "an empty list names nowhere";
}

TEST(RelayChoice, OnlyFailuresToReachARelayBackItOffAndOnlyTooLargeStopsTheTries) {
    using yol::relay::RelayError;
    // unreachable decides whether the relay backs off, next_may_help whether the send goes on to
    // another relay. A relay that answers mailbox_full was reached, so it gets no back-off
    // although the next one is tried. A payload of 70,000 against a limit of 65,536 ends the
    // tries.
    struct Case {
        RelayError error;
        bool unreachable, next_may_help;
    } cases[] = {
        {RelayError::io("connection refused", yol::ErrorCode::Refused), true, true},
        {RelayError::io("timed out", yol::ErrorCode::Timeout), true, true},
        {RelayError::relay("mailbox_full", "full"), false, true},
        {RelayError::protocol("DeliverResult", "FetchResult"), false, true},
        {RelayError::too_large(70000, 65536), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yol::delivery::unreachable(c.error), c.unreachable) << c.error.text();
        EXPECT_EQ(yol::delivery::next_may_help(c.error), c.next_may_help) << c.error.text();
    }
}

}  // namespace

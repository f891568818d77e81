// The direct receiver's connection bounds, without sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "yol/delivery/connection_gate.hpp"

namespace {

using namespace std::chrono_literals;
using yol::delivery::ConnectionGate;
using yol::delivery::DirectLimits;
using Served = ConnectionGate::Served;

TEST(ConnectionPlaces, AtMostAQuarterOfTheProcessDescriptors) {
    const DirectLimits limits{.max_connections = 64};
    // A quarter of the descriptors, capped by max_connections and never below one: 1024 / 4 = 256
    // is cut to 64, 128 / 4 gives 32, and 2 / 4 rounds down to 0 but still yields 1. With no known
    // descriptor limit the configured 64 stands.
    const struct {
        std::optional<std::uint64_t> descriptors;
        std::size_t places;
    } cases[] = {{std::nullopt, 64}, {1024, 64}, {128, 32}, {20, 5}, {2, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(yol::delivery::connection_places(limits, c.descriptors), c.places)
            << (c.descriptors ? *c.descriptors : 0);
}

TEST(ConnectionGate, OneAddressHoldsOnlyItsShareOfUnfinishedHandshakes) {
    // Ten places are more than this test ever fills, so a refusal can only come from the address's
    // share of two.
    ConnectionGate gate({.max_connections = 10, .max_handshakes_per_address = 2}, 10);
    const auto a1 = gate.open("127.0.0.2"), a2 = gate.open("127.0.0.2");
    ASSERT_TRUE(a1.id && a2.id);
    EXPECT_FALSE(gate.open("127.0.0.2").id) << "a third from the same address";
    EXPECT_TRUE(gate.open("127.0.0.3").id) << "another address is not held back";
    // A finished handshake no longer counts against its address; a closed one neither.
    EXPECT_EQ(gate.finish_handshake(*a1.id, "peer"), Served::Yes);
    const auto a3 = gate.open("127.0.0.2");
    ASSERT_TRUE(a3.id);
    gate.close(*a2.id);
    EXPECT_TRUE(gate.open("127.0.0.2").id);
}

TEST(ConnectionGate, WhenFullTheOldestUnfinishedHandshakeMakesRoomAndFreesItsAddress) {
    ConnectionGate gate({.max_connections = 3, .max_handshakes_per_address = 1}, 3);
    // The peer is opened first, so it is the oldest connection of all; that s1 is evicted instead
    // shows that finished handshakes are passed over.
    const auto peer = gate.open("10.0.0.1"), s1 = gate.open("10.0.0.2"), s2 = gate.open("10.0.0.3");
    ASSERT_TRUE(peer.id && s1.id && s2.id);
    ASSERT_EQ(gate.finish_handshake(*peer.id, "ann"), Served::Yes);
    const auto next = gate.open("10.0.0.4");
    ASSERT_TRUE(next.id);
    EXPECT_EQ(next.evicted, s1.id) << "the oldest unfinished, never the served channel";
    // An evicted id can still reach finish_handshake, which must answer Ended and not serve it.
    EXPECT_EQ(gate.finish_handshake(*s1.id, "eve"), Served::Ended);
    EXPECT_EQ(gate.open_count(), 3u);
    // The evicted connection's address may try again (pushing out the next oldest).
    EXPECT_TRUE(gate.open("10.0.0.2").id);
}

TEST(ConnectionGate, APeerHoldsAtMostItsChannelsAndUnfinishedHandshakesRunOutOfTime) {
    ConnectionGate gate({.max_connections = 10,
                         .max_handshakes_per_address = 10,
                         .handshake_timeout = 5000ms,
                         .busy_handshake_timeout = 1000ms,
                         .max_channels_per_peer = 2},
                        10);
    // One fixed time is handed to open and overdue, so the timeouts are checked without sleeping.
    const auto t0 = ConnectionGate::Clock::now();
    std::vector<ConnectionGate::Id> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(*gate.open("10.0.0.1", t0).id);
    EXPECT_EQ(gate.finish_handshake(ids[0], "ann"), Served::Yes);
    EXPECT_EQ(gate.finish_handshake(ids[1], "ann"), Served::Yes);
    EXPECT_EQ(gate.finish_handshake(ids[2], "ann"), Served::PeerBusy);
    // The refused channel is closed by the caller after PeerBusy.
    gate.close(ids[2]);
    EXPECT_EQ(gate.finish_handshake(ids[3], "bob"), Served::Yes) << "another peer has its own channels";
    gate.close(ids[0]);
    const auto again = gate.open("10.0.0.1", t0);
    EXPECT_EQ(gate.finish_handshake(*again.id, "ann"), Served::Yes) << "a closed channel gives its share back";

    const auto late = gate.open("10.0.0.5", t0);
    // Four of ten places are taken here, and the 5000 ms limit applies, not the busy one of 1000
    // ms.
    EXPECT_TRUE(gate.overdue(t0 + 4999ms).empty());
    // The limit is inclusive, and only the unfinished handshake is listed, though the served
    // channels opened at t0 too.
    EXPECT_EQ(gate.overdue(t0 + 5000ms), std::vector<ConnectionGate::Id>{*late.id});
    // Being listed as overdue has already ended it: ann holds two channels again, yet the answer
    // is Ended and not PeerBusy.
    EXPECT_EQ(gate.finish_handshake(*late.id, "ann"), Served::Ended);
}

}  // namespace

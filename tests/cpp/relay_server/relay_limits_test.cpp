// The relay's error codes, log escaping, per-address budgets and the connection table.
#include <gtest/gtest.h>

#include <set>

#include "yol/relay/server/address_limiter.hpp"
#include "yol/relay/server/connection_table.hpp"
#include "yol/relay/server/error_code.hpp"
#include "yol/relay/server/log_text.hpp"
#include "yol/relay/server/request_handler.hpp"

namespace {

using namespace yol::relay;
using namespace yol::relay::server;
using namespace std::chrono_literals;

TEST(ErrorCodeTest, EveryCodeHasItsOwnTextAndTheRefusalCarriesIt) {
    // Rows stand in the order of kAllErrorCodes, because the loop compares the two by index; a new
    // code needs its row at the same place.
    const std::pair<ErrorCode, const char*> table[] = {
        {ErrorCode::BadRequest, "bad-request"},   {ErrorCode::Unsupported, "unsupported"},
        {ErrorCode::TooLarge, "too-large"},       {ErrorCode::MailboxFull, "mailbox-full"},
        {ErrorCode::SenderShareFull, "sender-share-full"}, {ErrorCode::RelayFull, "relay-full"},
        {ErrorCode::RateLimited, "rate-limited"}, {ErrorCode::QuotaFull, "quota-full"},
        {ErrorCode::Unavailable, "unavailable"},
        {ErrorCode::Internal, "internal"},
    };
    // A mismatch has to stop the test here, as the loop could otherwise index past the end of
    // kAllErrorCodes.
    ASSERT_EQ(std::size(table), kAllErrorCodes.size());
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto [code, text] = table[i];
        EXPECT_EQ(kAllErrorCodes[i], code);
        EXPECT_EQ(error_code_text(code), text);
        EXPECT_TRUE(seen.insert(error_code_text(code)).second) << text;
        // One refusal carries its code three ways: as text in the reply, as the enum, and in front
        // of the reason, so BadRequest gives "bad-request: why".
        const HandlerOutcome out = refuse(code, "why");
        ASSERT_TRUE(std::holds_alternative<Error>(out.reply));
        EXPECT_EQ(std::get<Error>(out.reply).code, text);
        EXPECT_EQ(std::get<Error>(out.reply).msg, "why");
        EXPECT_EQ(out.refusal, std::string(text) + ": why");
        EXPECT_EQ(out.code, code);
    }
}

TEST(LogTextTest, ClientTextCannotBreakALineOrDriveATerminal) {
    // The backslash is escaped as well, so a client that sends the characters of an escape cannot
    // be confused with one that sent the control byte. UTF-8 characters come out byte by byte. The
    // NUL case passes its length, since a plain literal would end at the NUL. A cut text states
    // how much is gone: 100 bytes at a limit of 10 leave 10 and +90.
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"deliver-v2", 80, "deliver-v2"},
        {"a\nb\rc\td", 80, "a\\x0ab\\x0dc\\x09d"},
        {"\x1b[2J\x07", 80, "\\x1b[2J\\x07"},
        {"back\\slash", 80, "back\\x5cslash"},
        {"\xc3\xa9\x7f", 80, "\\xc3\\xa9\\x7f"},
        {std::string("nul\0x", 5), 80, "nul\\x00x"},
        {std::string(100, 'x'), 10, std::string(10, 'x') + "...(+90 bytes)"},
        {"", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.in, c.max), c.out) << c.out;
}

TEST(AddressLimiterTest, AddressesAreGroupedByIpv4AddressAndIpv6Slash64) {
    const auto key = [](const char* text) { return AddressLimiter::key_of(asio::ip::make_address(text)); };
    EXPECT_NE(key("127.0.0.1"), key("127.0.0.2"));
    // An IPv4-mapped IPv6 address counts as the IPv4 address, so one client cannot hold two shares
    // by switching form.
    EXPECT_EQ(key("::ffff:127.0.0.1"), key("127.0.0.1"));
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    // Both addresses end in the same 1, yet the two families are kept apart.
    EXPECT_NE(key("::1"), key("0.0.0.1"));

    // Networks: IPv4 /24, IPv6 /48 (a /56 customer's 256 /64s are one network).
    const auto net = [&](const char* text) { return AddressLimiter::prefix_of(key(text)); };
    EXPECT_EQ(net("127.0.1.1"), net("127.0.1.254"));
    EXPECT_EQ(net("::ffff:127.0.1.9"), net("127.0.1.1"));
    EXPECT_NE(net("127.0.1.1"), net("127.0.2.1"));
    EXPECT_EQ(net("2001:db8:1:2::1"), net("2001:db8:1:ff00::1"));
    EXPECT_NE(net("2001:db8:1::1"), net("2001:db8:2::1"));
    EXPECT_NE(net("::"), net("0.0.0.0"));
}

TEST(AddressLimiterTest, ConnectionShareAndRateArePerAddress) {
    using Admit = AddressLimiter::Admit;
    AddressLimits limits;
    limits.max_connections = 2;
    limits.connections_per_sec = 1;
    limits.connection_burst = 4;
    AddressLimiter limiter(limits);
    const auto a = AddressLimiter::key_of(asio::ip::make_address("10.0.0.1"));
    const auto b = AddressLimiter::key_of(asio::ip::make_address("10.0.0.2"));
    const auto t0 = AddressLimiter::Clock::now();
    struct Step {
        std::chrono::milliseconds at;
        AddressLimiter::Key who;
        bool close_first;  // one of this address's connections ends before this one opens
        Admit admit;
    };
    // The burst for a starts at 4 and is 2 after the first pair. The refusal for too many open
    // spends nothing, so two reopenings still pass and bring it to 0. The third is too fast, and
    // its close leaves a with one connection; by 1100 ms the rate has given back 1.1, enough for
    // one more.
    const Step steps[] = {
        {0ms, a, false, Admit::Yes},         {0ms, a, false, Admit::Yes},
        {0ms, a, false, Admit::TooManyOpen},  // the share is held
        {0ms, b, false, Admit::Yes},          // another address is not affected
        {0ms, a, true, Admit::Yes},          {0ms, a, true, Admit::Yes},
        {0ms, a, true, Admit::TooFast},       // four new connections at once spent the burst
        {1100ms, a, false, Admit::Yes},       // one more a second later
    };
    for (const auto& s : steps) {
        if (s.close_first) limiter.disconnect(s.who);
        EXPECT_EQ(limiter.try_connect(s.who, t0 + s.at), s.admit) << "at " << s.at.count() << "ms";
    }
    // The steps leave a with two connections and b with one, so this brings both counts to zero.
    for (int i = 0; i < 2; ++i) limiter.disconnect(a);
    limiter.disconnect(b);
    // The sweep time is far enough ahead to refill the burst: 4 connections at 1 per second need 4
    // s.
    limiter.sweep(t0 + 100s);
    EXPECT_EQ(limiter.tracked(), 0u) << "idle addresses are forgotten";
}

TEST(AddressLimiterTest, NeighbouringAddressesShareTheirNetworksConnections) {
    using Admit = AddressLimiter::Admit;
    AddressLimits limits;
    limits.max_connections = 2;
    // Less than twice the address limit, so two neighbours can fill the network while one is still
    // under its own share: 2 for a and 1 for b make 3.
    limits.max_prefix_connections = 3;
    AddressLimiter limiter(limits);
    const auto key = [](const char* text) { return AddressLimiter::key_of(asio::ip::make_address(text)); };
    const auto a = key("10.0.0.1");
    const auto b = key("10.0.0.2");
    const auto c = key("10.0.1.1");
    const auto v6a = key("2001:db8:1:1::1");
    const auto v6b = key("2001:db8:1:2::1");
    const struct {
        AddressLimiter::Key who;
        bool close_first;  // one of this address's connections ends before this one opens
        Admit admit;
    } steps[] = {
        {a, false, Admit::Yes},          {a, false, Admit::Yes},
        {b, false, Admit::Yes},
        {b, false, Admit::PrefixFull},   // b holds one of its two, but 10.0.0.0/24 holds three
        {c, false, Admit::Yes},          // the next /24 has its own share
        {a, true, Admit::Yes},           // a place freed in the network is taken again
        {v6a, false, Admit::Yes},        {v6a, false, Admit::Yes},
        {v6b, false, Admit::Yes},        // another /64 of the same /48
        {v6b, false, Admit::PrefixFull},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        if (steps[i].close_first) limiter.disconnect(steps[i].who);
        EXPECT_EQ(limiter.try_connect(steps[i].who), steps[i].admit) << "step " << i;
    }
    // The list matches what the steps left open: two for a, one each for b and c, two for v6a and
    // one for v6b.
    for (const auto& who : {a, a, b, c, v6a, v6a, v6b}) limiter.disconnect(who);
    // The second connection of b now passes, which also shows that its refusal above left nothing
    // counted against b itself.
    for (const auto& who : {b, b, v6b, v6b})
        EXPECT_EQ(limiter.try_connect(who), Admit::Yes) << "the networks' places come back";
}

TEST(ConnectionTableTest, WhenFullTheOldestUnfinishedHandshakeMakesRoom) {
    ConnectionTable table({.max_connections = 3});
    // open answers with two optionals: id is empty when the connection is refused, and evicted
    // names the one whose place was taken.
    const auto first = table.open();
    const auto second = table.open();
    const auto third = table.open();
    ASSERT_TRUE(first.id && second.id && third.id);
    EXPECT_FALSE(first.evicted || second.evicted || third.evicted);
    // Takes second out of the candidates for eviction, though it is older than third.
    EXPECT_TRUE(table.finish_handshake(*second.id));

    const auto fourth = table.open();  // the first is the oldest still in its handshake
    ASSERT_TRUE(fourth.id);
    EXPECT_EQ(fourth.evicted, first.id);
    EXPECT_FALSE(table.finish_handshake(*first.id)) << "an evicted connection cannot finish";
    // This must not lower the count: the place already went to fourth, and freeing it twice would
    // let in more than three.
    table.close(*first.id);  // its coroutine ending later frees nothing more
    EXPECT_EQ(table.open_count(), 3u);

    const auto fifth = table.open();  // the finished second is skipped
    ASSERT_TRUE(fifth.id);
    EXPECT_EQ(fifth.evicted, third.id);

    EXPECT_TRUE(table.finish_handshake(*fourth.id));
    EXPECT_TRUE(table.finish_handshake(*fifth.id));
    const auto refused = table.open();  // every place holds a finished handshake
    EXPECT_FALSE(refused.id || refused.evicted);

    table.close(*second.id);
    const auto sixth = table.open();
    EXPECT_TRUE(sixth.id && !sixth.evicted);
    EXPECT_EQ(table.open_count(), 3u);
}

TEST(ConnectionTableTest, UnfinishedHandshakesAreOverdueSoonerWhileTheRelayIsBusy) {
    ConnectionTable table({.max_connections = 4, .handshake_timeout = 5000ms, .busy_handshake_timeout = 1000ms});
    const auto t0 = ConnectionTable::Clock::now();
    const auto a = table.open(t0).id;
    const auto b = table.open(t0 + 100ms).id;
    EXPECT_EQ(table.handshake_deadline(), 5000ms) << "half of the places in use is not busy";
    EXPECT_TRUE(table.overdue(t0 + 4000ms).empty());

    const auto c = table.open(t0 + 200ms).id;  // three of four: busy
    EXPECT_EQ(table.handshake_deadline(), 1000ms);
    EXPECT_TRUE(table.overdue(t0 + 999ms).empty());
    // Without this, b would be exactly 1000 ms old at the next check and be listed with a; c is
    // only 900 ms old then.
    ASSERT_TRUE(table.finish_handshake(*b));  // finished handshakes are never overdue
    EXPECT_EQ(table.overdue(t0 + 1100ms), std::vector<ConnectionTable::Id>{*a});
    // overdue does more than report: it removes what it lists, so a can no longer finish and its
    // place is free.
    EXPECT_FALSE(table.finish_handshake(*a));

    // Two open again: not busy, the long deadline is back for c.
    EXPECT_TRUE(table.overdue(t0 + 4000ms).empty());
    // c opened at 200 ms, so it is exactly 5000 ms old here: reaching the deadline is enough.
    EXPECT_EQ(table.overdue(t0 + 5200ms), std::vector<ConnectionTable::Id>{*c});
    EXPECT_EQ(table.open_count(), 1u);
}

TEST(AddressLimiterTest, DeliveryBudgetsRefuseOverTheBurstAndGrowBackWithTime) {
    // Two budgets run side by side for an address, and a delivery needs both: 3 deliveries growing
    // back by 2 per second, and 1000 bytes growing back by 100 per second.
    AddressLimits limits;
    limits.deliveries_per_sec = 2;
    limits.delivery_burst = 3;
    limits.bytes_per_sec = 100;
    limits.byte_burst = 1000;
    AddressLimiter limiter(limits);
    const auto a = AddressLimiter::key_of(asio::ip::make_address("10.0.0.1"));
    const auto b = AddressLimiter::key_of(asio::ip::make_address("10.0.0.2"));
    const auto t0 = AddressLimiter::Clock::now();

    struct Step {
        std::chrono::milliseconds at;
        AddressLimiter::Key who;
        std::size_t bytes;
        bool passes;
    };
    // The last refusal comes from the bytes, not the count: b still has two deliveries left, but
    // the oversized one used up its byte budget. Without that exception for a full budget, an
    // envelope above 1000 bytes could not pass however long the sender waited.
    const Step steps[] = {
        {0ms, a, 10, true},     {0ms, a, 10, true},    {0ms, a, 10, true},
        {0ms, a, 10, false},    // the count burst is spent
        {0ms, b, 10, true},     // another address has its own budget
        {500ms, a, 10, true},   // one delivery back after half a second
        {500ms, a, 10, false},
        {5000ms, a, 900, true}, // bytes: the full 1000 again, then 100 left
        {5000ms, a, 101, false},
        {6000ms, a, 100, true}, // 100 bytes back a second later
        {20000ms, b, 50'000, true},  // larger than the whole byte budget: passes on a full one
        {20000ms, b, 1, false},
    };
    for (const auto& s : steps)
        EXPECT_EQ(limiter.try_deliver(s.who, s.bytes, t0 + s.at), s.passes)
            << "at " << s.at.count() << "ms, " << s.bytes << " bytes";
    // 80 s have passed since the last delivery; an empty byte budget is full again after 10 s and
    // an empty count after 1.5 s.
    limiter.sweep(t0 + 100s);
    EXPECT_EQ(limiter.tracked(), 0u);
}

}  // namespace

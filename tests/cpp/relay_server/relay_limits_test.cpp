// The relay's error codes, log escaping and per-address budgets.
#include <gtest/gtest.h>

#include <set>

#include "yol/relay/server/address_limiter.hpp"
#include "yol/relay/server/error_code.hpp"
#include "yol/relay/server/log_text.hpp"
#include "yol/relay/server/request_handler.hpp"

namespace {

using namespace yol::relay;
using namespace yol::relay::server;
using namespace std::chrono_literals;

TEST(ErrorCodeTest, EveryCodeHasItsOwnTextAndTheRefusalCarriesIt) {
    const std::pair<ErrorCode, const char*> table[] = {
        {ErrorCode::BadRequest, "bad-request"},   {ErrorCode::Unsupported, "unsupported"},
        {ErrorCode::TooLarge, "too-large"},       {ErrorCode::MailboxFull, "mailbox-full"},
        {ErrorCode::SenderShareFull, "sender-share-full"}, {ErrorCode::RelayFull, "relay-full"},
        {ErrorCode::RateLimited, "rate-limited"}, {ErrorCode::Unavailable, "unavailable"},
        {ErrorCode::Internal, "internal"},
    };
    ASSERT_EQ(std::size(table), kAllErrorCodes.size());
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto [code, text] = table[i];
        EXPECT_EQ(kAllErrorCodes[i], code);
        EXPECT_EQ(error_code_text(code), text);
        EXPECT_TRUE(seen.insert(error_code_text(code)).second) << text;
        const HandlerOutcome out = refuse(code, "why");
        ASSERT_TRUE(std::holds_alternative<Error>(out.reply));
        EXPECT_EQ(std::get<Error>(out.reply).code, text);
        EXPECT_EQ(std::get<Error>(out.reply).msg, "why");
        EXPECT_EQ(out.refusal, std::string(text) + ": why");
        EXPECT_EQ(out.code, code);
    }
}

TEST(LogTextTest, ClientTextCannotBreakALineOrDriveATerminal) {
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
    EXPECT_EQ(key("::ffff:127.0.0.1"), key("127.0.0.1"));
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    EXPECT_NE(key("::1"), key("0.0.0.1"));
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
    for (int i = 0; i < 2; ++i) limiter.disconnect(a);
    limiter.disconnect(b);
    limiter.sweep(t0 + 100s);
    EXPECT_EQ(limiter.tracked(), 0u) << "idle addresses are forgotten";
}

TEST(AddressLimiterTest, DeliveryBudgetsRefuseOverTheBurstAndGrowBackWithTime) {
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
    limiter.sweep(t0 + 100s);
    EXPECT_EQ(limiter.tracked(), 0u);
}

}  // namespace

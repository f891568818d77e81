/*
 * Checks how the app finds its relay: a static key is decoded from hex text, an endpoint is picked
 * from environment variables or built-in values, and a host is resolved to a TCP endpoint. The
 * endpoint carries its key as text, so the settings test runs the built-in key through the decoder
 * as well. Failures come back as values, and the tests compare their text. The lookup is a
 * coroutine, which a local helper drives to its end on an io_context of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "relay_defaults.hpp"
#include "support/temp_dir.hpp"

namespace {

using yol::app::RelayEndpoint;
using yol::test::ScopedEnv;

TEST(RelayStaticKey, DecodesEitherCaseAndNamesTheFirstBadByte) {
    const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = lower;
    // toupper is undefined for a negative char, hence the cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto a = yol::app::decode_relay_static_pk(lower);
    auto b = yol::app::decode_relay_static_pk(upper);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ((*a)[0], 0x00);
    EXPECT_EQ((*a)[5], 0x55);
    EXPECT_EQ((*a)[15], 0xff);
    EXPECT_EQ((*a)[31], 0xff);

    // The index in a digit error counts decoded bytes, not characters: positions 20 and 21 make
    // byte 10, and a bad character at position 63 is the second half of byte 31. The plus sign and
    // space cases matter because a lenient number parser would read them as 1.
    const struct {
        std::string hex;
        std::string error;
    } bad[] = {
        {"zz" + lower.substr(2), "hex byte 0: invalid digit found in string"},
        {lower.substr(0, 62) + "f", "relay static key hex wrong length: 63 (expected 64)"},
        {lower.substr(0, 63) + "g", "hex byte 31: invalid digit found in string"},
        {lower.substr(0, 20) + "+1" + lower.substr(22), "hex byte 10: invalid digit found in string"},
        {lower.substr(0, 40) + " 1" + lower.substr(42), "hex byte 20: invalid digit found in string"},
        {"", "relay static key hex wrong length: 0 (expected 64)"},
        {lower + "00", "relay static key hex wrong length: 66 (expected 64)"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.hex);
        auto r = yol::app::decode_relay_static_pk(c.hex);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}


TEST(RelayEndpointSettings, EnvironmentOverridesBuiltInValues) {
    {
        ScopedEnv host("YOL_RELAY_HOST", nullptr);
        ScopedEnv port("YOL_RELAY_PORT", nullptr);
        ScopedEnv key("YOL_RELAY_STATIC_PK_HEX", nullptr);
        const RelayEndpoint built_in = yol::app::relay_endpoint();
        EXPECT_FALSE(built_in.host.empty());
        EXPECT_NE(built_in.port, 0);
        EXPECT_EQ(built_in.static_pk_hex.size(), 64u);
        EXPECT_TRUE(yol::app::decode_relay_static_pk(built_in.static_pk_hex));

        {
            ScopedEnv h("YOL_RELAY_HOST", "relay.example.test");
            ScopedEnv p("YOL_RELAY_PORT", "17892");
            ScopedEnv k("YOL_RELAY_STATIC_PK_HEX", "ab");
            const RelayEndpoint e = yol::app::relay_endpoint();
            EXPECT_EQ(e.host, "relay.example.test");
            EXPECT_EQ(e.port, 17892);
            // A key too short to decode is still handed on as it stands; checking its length is
            // left to decode_relay_static_pk.
            EXPECT_EQ(e.static_pk_hex, "ab");
        }
        // Empty values and a port that is not a port leave the built-in values in place.
        for (const char* bad_port : {"", "0", "65536", "80x", "-1"}) {
            SCOPED_TRACE(bad_port);
            ScopedEnv h("YOL_RELAY_HOST", "");
            // 65536 is one past the largest port and 80x starts with a valid number, so the text
            // must parse as a whole and fit 16 bits.
            ScopedEnv p("YOL_RELAY_PORT", bad_port);
            const RelayEndpoint e = yol::app::relay_endpoint();
            EXPECT_EQ(e.host, built_in.host);
            EXPECT_EQ(e.port, built_in.port);
        }
    }
}

yol::Result<asio::ip::tcp::endpoint, yol::app::ResolveFailure> resolve(const RelayEndpoint& endpoint) {
    asio::io_context io;
    std::optional<yol::Result<asio::ip::tcp::endpoint, yol::app::ResolveFailure>> out;
    // The endpoint is a parameter by value, so it lives in the coroutine frame across the
    // suspension; the result slot is a reference and must outlive io.run().
    auto task = [](asio::any_io_executor ex, RelayEndpoint e, auto& o) -> asio::awaitable<void> {
        auto lookup = yol::app::resolve_relay_addr(ex, e);
        auto r = co_await std::move(lookup);
        o.emplace(std::move(r));
    };
    auto op = task(io.get_executor(), endpoint, out);
    // An exception rethrown here leaves through io.run(), so the empty optional is not
    // dereferenced below.
    asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
}

TEST(RelayAddress, ResolvesLiteralsAndReportsFailuresWithTheHostAndPort) {
    auto ok = resolve(RelayEndpoint{"127.0.0.1", 7892, ""});
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 7892));

    // A reserved top-level name never resolves, whatever the machine's network.
    auto bad = resolve(RelayEndpoint{"no-such-host.invalid", 7892, ""});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, yol::app::ResolveFailure::Kind::LookupFailed);
    EXPECT_FALSE(bad.error().reason.empty());
    // The reason depends on the system's resolver, so the expected text borrows it from the error
    // itself.
    EXPECT_EQ(bad.error().text(), "DNS lookup failed for no-such-host.invalid:7892: " + bad.error().reason);
}

}  // namespace

/*
 * Runs the relay client against a fake relay and checks both what the caller gets back and what
 * reached the other side. A test scripts the reply, drives a client coroutine to its end with
 * run_on, and then inspects what the fake recorded. Before reading received requests it calls
 * wait_handled, because a finished client call does not by itself mean that the fake is done with
 * the connection. The later tests cover a wrong key, a closed port, a silent peer and bodies
 * around the size limits, with the error expected for each.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/fake_relay.hpp"
#include "support/run_on.hpp"
#include "yol/noise/limits.hpp"
#include "yol/relay/client.hpp"

namespace {

using namespace yol::relay;
using yol::Key32;
using yol::KeyPair;
using yol::Result;
using yol::test::FakeRelay;

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

// Counts up from the first byte, so 0x40 gives 40, 41 and so on to 4f. A cut, shifted or reversed
// id therefore cannot compare equal.
EnvelopeId envelope_id(std::uint8_t first) {
    EnvelopeId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

// The same id in its wire form: messages carry ids as byte vectors of any length, while the
// client's interface uses the fixed-size EnvelopeId.
Bytes id_bytes(std::uint8_t first) {
    const EnvelopeId id = envelope_id(first);
    return Bytes(id.begin(), id.end());
}

Key32 key_of(std::uint8_t value) {
    Key32 k{};
    k.fill(value);
    return k;
}

// GoogleTest builds a new fixture object for each test, so the loop and the client's key pair are
// not shared between tests.
class RelayClientTest : public ::testing::Test {
protected:
    RelayClient client_for(const FakeRelay& relay) {
        // Uses the fake's actual endpoint and public key, so the handshake can succeed. Tests that
        // need a wrong key or a dead endpoint construct their client directly.
        return RelayClient(io_.get_executor(), relay.endpoint(), own_, relay.public_key());
    }

    // The request the relay received, decoded.
    RelayMessage only_request(const FakeRelay& relay) {
        auto requests = relay.requests();
        EXPECT_EQ(requests.size(), 1u);
        // EXPECT_EQ does not leave the function, so the empty case has to return before
        // requests[0] is read. No test asks for LinkAttach, so the caller's check of the variant
        // then fails as well.
        if (requests.empty()) return LinkAttach{};
        auto decoded = decode_relay_message(requests[0]);
        EXPECT_TRUE(decoded) << decoded.error();
        return decoded ? *decoded : RelayMessage{LinkAttach{}};
    }

    // The loop the client's executor belongs to; run_on drives it.
    asio::io_context io_;
    KeyPair own_ = yol::test::random_key_pair();
};

using yol::test::run_on;

TEST_F(RelayClientTest, DeliverSendsOneRequestAndReturnsTheId) {
    FakeRelay relay;
    relay.reply_with(DeliverResult{id_bytes(0x40)});
    auto client = client_for(relay);
    auto result = run_on(io_, client.deliver(key_of(7), Bytes{'v', 'a', 'u', 'l', 't'}));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, envelope_id(0x40));

    ASSERT_TRUE(relay.wait_handled(1));
    auto request = only_request(relay);
    ASSERT_TRUE(std::holds_alternative<Deliver>(request));
    EXPECT_EQ(std::get<Deliver>(request).to, filled(32, 7));
    EXPECT_EQ(std::get<Deliver>(request).envelope, (Bytes{'v', 'a', 'u', 'l', 't'}));
    // The relay learns the sender from the handshake, and the client hangs up after the reply.
    ASSERT_EQ(relay.clients().size(), 1u);
    EXPECT_EQ(relay.clients()[0], own_.public_key);
    // Read after wait_handled, because the fake can count the hang-up only once the client has
    // closed its end.
    EXPECT_EQ(relay.closed_by_client(), 1u);
}

TEST_F(RelayClientTest, FetchConvertsEnvelopesInOrder) {
    FakeRelay relay;
    // The envelopes differ in id, sender, body and time, so mixed-up fields or a changed order
    // would show. The first time needs more than 32 bits, and the second body is empty, which must
    // be kept as an envelope and not dropped.
    relay.reply_with(FetchResult{{WireEnvelope{Bytes(16, 1), filled(32, 0xA1), {'x'}, 1700000000001ull},
                                  WireEnvelope{Bytes(16, 2), filled(32, 0xA2), {}, 5}},
                                 true});
    auto client = client_for(relay);
    auto result = run_on(io_, client.fetch(50));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->has_more);
    ASSERT_EQ(result->envelopes.size(), 2u);
    EnvelopeId first_id;
    first_id.fill(1);
    EXPECT_EQ(result->envelopes[0].id, first_id);
    EXPECT_EQ(result->envelopes[0].from, key_of(0xA1));
    EXPECT_EQ(result->envelopes[0].envelope, Bytes{'x'});
    EXPECT_EQ(result->envelopes[0].created_at, 1700000000001ull);
    EXPECT_EQ(result->envelopes[1].from, key_of(0xA2));
    EXPECT_TRUE(result->envelopes[1].envelope.empty());
    EXPECT_EQ(result->envelopes[1].created_at, 5u);

    ASSERT_TRUE(relay.wait_handled(1));
    auto request = only_request(relay);
    ASSERT_TRUE(std::holds_alternative<Fetch>(request));
    EXPECT_EQ(std::get<Fetch>(request).limit, 50u);
}

TEST_F(RelayClientTest, AckSendsIdsInOrderAndAnEmptyListAsAnEmptyArray) {
    FakeRelay relay;
    relay.reply_with(AckResult{2});
    auto client = client_for(relay);
    // The higher id goes first, so a client that sorted the list would fail the order check below.
    auto result = run_on(io_, client.ack({envelope_id(0x30), envelope_id(0x10)}));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, 2u);
    ASSERT_TRUE(relay.wait_handled(1));
    auto request = only_request(relay);
    ASSERT_TRUE(std::holds_alternative<Ack>(request));
    const auto& ids = std::get<Ack>(request).ids;
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], id_bytes(0x30));
    EXPECT_EQ(ids[1], id_bytes(0x10));

    // A second fake keeps the first one's request out of the count, so requests() holds just the
    // empty acknowledgement.
    FakeRelay empty;
    empty.reply_with(AckResult{0});
    auto client2 = client_for(empty);
    auto none = run_on(io_, client2.ack({}));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, 0u);
    ASSERT_TRUE(empty.wait_handled(1));
    ASSERT_EQ(empty.requests().size(), 1u);
    // {"type": "ack-v1", "ids": []}
    EXPECT_EQ(empty.requests()[0], encode_relay_message(Ack{}));
    // 0x80 is the CBOR head of an array without items. As the last byte of the message it shows
    // that the empty list is sent and not left out.
    EXPECT_EQ(empty.requests()[0].back(), 0x80);
}

// Each operation against each kind of unwelcome reply.
TEST_F(RelayClientTest, UnwelcomeRepliesBecomeTheirErrors) {
    enum class Op { Deliver, Fetch, Ack };
    // The kind tells the three sorts of bad reply apart. An Error message is a refusal by the
    // relay, a valid message of another type is a protocol error, and the right type with a field
    // of the wrong length is an internal error. The last two share the code Damaged. One short id
    // fails the whole fetch, even when the envelope before it is good.
    const struct {
        const char* name;
        Op op;
        RelayMessage reply;
        RelayError::Kind kind;
        yol::ErrorCode code;
        std::string text;
    } cases[] = {
        {"deliver refused", Op::Deliver, Error{"quota", "mailbox full"}, RelayError::Kind::Relay, yol::ErrorCode::RelayRefused,
         "relay: quota: mailbox full"},
        {"fetch refused", Op::Fetch, Error{"c", "m"}, RelayError::Kind::Relay, yol::ErrorCode::RelayRefused, "relay: c: m"},
        {"ack refused", Op::Ack, Error{"c", "m"}, RelayError::Kind::Relay, yol::ErrorCode::RelayRefused, "relay: c: m"},
        {"deliver echoed", Op::Deliver, Deliver{filled(32, 1), {}}, RelayError::Kind::Protocol, yol::ErrorCode::Damaged,
         "protocol: unexpected response: expected DeliverResult, got Deliver"},
        {"fetch answered as ack", Op::Fetch, AckResult{1}, RelayError::Kind::Protocol, yol::ErrorCode::Damaged,
         "protocol: unexpected response: expected FetchResult, got AckResult"},
        {"ack answered as fetch", Op::Ack, FetchResult{}, RelayError::Kind::Protocol, yol::ErrorCode::Damaged,
         "protocol: unexpected response: expected AckResult, got FetchResult"},
        {"short deliver id", Op::Deliver, DeliverResult{Bytes(15, 0)}, RelayError::Kind::Internal, yol::ErrorCode::Damaged,
         "internal: DeliverResult.id must be 16 bytes (got 15)"},
        {"second envelope id short", Op::Fetch,
         FetchResult{{WireEnvelope{Bytes(16, 1), filled(32, 2), {1}, 1}, WireEnvelope{Bytes(15, 1), filled(32, 2), {}, 1}},
                     false},
         RelayError::Kind::Internal, yol::ErrorCode::Damaged, "internal: envelope.id must be 16 bytes (got 15)"},
        {"sender key short", Op::Fetch, FetchResult{{WireEnvelope{Bytes(16, 1), filled(31, 2), {}, 1}}, false},
         RelayError::Kind::Internal, yol::ErrorCode::Damaged, "internal: envelope.from must be 32 bytes (got 31)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay for each case keeps the connection counts at one.
        FakeRelay relay;
        relay.reply_with(c.reply);
        auto client = client_for(relay);
        // The three calls return different result types, so only the error is carried out of the
        // switch. If a call succeeds this stays empty, and the assertion after the switch ends the
        // test.
        std::optional<RelayError> error;
        switch (c.op) {
            case Op::Deliver: {
                auto r = run_on(io_, client.deliver(key_of(1), {1, 2, 3}));
                if (!r) error = r.error();
                break;
            }
            case Op::Fetch: {
                auto r = run_on(io_, client.fetch(50));
                if (!r) error = r.error();
                break;
            }
            case Op::Ack: {
                auto r = run_on(io_, client.ack({envelope_id(0)}));
                if (!r) error = r.error();
                break;
            }
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->text(), c.text);
        ASSERT_TRUE(relay.wait_handled(1));
        // The client must hang up after a bad reply too, not just after a good one.
        EXPECT_EQ(relay.closed_by_client(), 1u) << "connection left open";
    }
}

TEST_F(RelayClientTest, UndecodableOrMissingReplies) {
    FakeRelay garbage;
    // This is well-formed CBOR with an unknown type, so it fails in decoding with kind Cbor. A
    // known type that does not fit the request would be a Protocol error instead.
    garbage.reply_raw({0xa1, 0x64, 't', 'y', 'p', 'e', 0x63, 'n', 'o', 'p'});  // {"type": "nop"}
    auto client = client_for(garbage);
    auto r = run_on(io_, client.fetch(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RelayError::Kind::Cbor);
    EXPECT_EQ(r.error().code(), yol::ErrorCode::Damaged);
    EXPECT_EQ(r.error().text().rfind("cbor: decode: unknown variant `nop`", 0), 0u) << r.error().text();

    FakeRelay silent;
    // The script yields no reply. The failure then comes from the layer that carries the messages,
    // so the text has the prefix "pairing: io: " and not the plain "io: " of a refused connection.
    silent.script([](const Bytes&) { return std::optional<Bytes>(); });
    auto client2 = client_for(silent);
    auto r2 = run_on(io_, client2.fetch(1));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind(), RelayError::Kind::Pairing);
    EXPECT_EQ(r2.error().text().rfind("pairing: io: ", 0), 0u) << r2.error().text();
}

TEST_F(RelayClientTest, RelayWithAnotherKeyGetsNoRequest) {
    FakeRelay relay;
    // A valid reply is ready, so the failure can only come from the key and not from a relay with
    // nothing to say.
    relay.reply_with(DeliverResult{Bytes(16, 0)});
    RelayClient client(io_.get_executor(), relay.endpoint(), own_, yol::test::random_key_pair().public_key);
    auto r = run_on(io_, client.deliver(key_of(1), {1}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RelayError::Kind::Pairing);
    EXPECT_EQ(r.error().code(), yol::ErrorCode::WrongKey);
    EXPECT_EQ(r.error().text().rfind("pairing: ", 0), 0u) << r.error().text();
    ASSERT_TRUE(relay.wait_handled(1));
    EXPECT_TRUE(relay.requests().empty());
    ASSERT_EQ(relay.errors().size(), 1u);
    // The client prepared its handshake for a key that this relay does not hold, so the relay
    // cannot decrypt it and the exchange ends before a request is sent.
    EXPECT_EQ(relay.errors()[0], "Noise handshake failed: decrypt error");
}

TEST_F(RelayClientTest, RefusedConnectionIsAnIoError) {
    asio::ip::tcp::endpoint closed;
    {
        // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
        // which leaves an address where nothing listens, so connecting to it is refused.
        asio::ip::tcp::acceptor probe(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed = probe.local_endpoint();
    }
    RelayClient client(io_.get_executor(), closed, own_, key_of(9));
    auto r = run_on(io_, client.fetch(50));
    ASSERT_FALSE(r);
    // The connection fails before any handshake, hence kind Io and not Pairing.
    EXPECT_EQ(r.error().kind(), RelayError::Kind::Io);
    EXPECT_EQ(r.error().code(), yol::ErrorCode::Refused);
    EXPECT_EQ(r.error().text().rfind("io: ", 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
}

// A frozen relay: the kernel completes the connection, nothing ever answers. The handshake's
// own limit ends the request, well before the longer step limit of the exchange after it.
TEST_F(RelayClientTest, ARelayThatNeverAnswersTheHandshakeFailsWithinTheHandshakeLimit) {
    // Nothing calls accept on this socket, but it has to stay open for the whole test: closing it
    // would turn the expected timeout into a refused or reset connection.
    asio::ip::tcp::acceptor frozen(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    RelayClient client(io_.get_executor(), frozen.local_endpoint(), own_, key_of(9));
    // The steady clock does not jump when the system time is changed, so the measured span is
    // reliable.
    const auto started = std::chrono::steady_clock::now();
    auto r = run_on(io_, client.deliver(key_of(1), {1}));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), yol::ErrorCode::Timeout) << r.error().text();
    // The lower bound shows that the client waited for the limit and did not fail early for
    // another reason; 100 ms are allowed for timer inaccuracy. The upper bound ties the wait to
    // the connect timeout, with one second to spare for a slow machine.
    EXPECT_GE(took, kRelayHandshakeLimit - std::chrono::milliseconds(100));
    EXPECT_LT(took, yol::noise::kConnectTimeout + std::chrono::seconds(1)) << "a frozen relay must cost no more than a dead one";
}

TEST_F(RelayClientTest, SizeLimits) {
    FakeRelay relay;
    relay.reply_with(DeliverResult{Bytes(16, 3)});
    auto client = client_for(relay);

    // Beyond the envelope limit: refused before any connection is made.
    auto huge = run_on(io_, client.deliver(key_of(1), Bytes(1052673, 0)));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), RelayError::Kind::EnvelopeTooLarge);
    EXPECT_EQ(huge.error().code(), yol::ErrorCode::TooLarge);
    EXPECT_EQ(huge.error().text(), "envelope too large: 1052673 bytes (max 1052672)");
    // No wait is needed here, as the size is checked before connecting and there is no connection
    // to wait for.
    EXPECT_EQ(relay.accepted(), 0u);

    // Within the envelope limit but not within one transport message: the largest deposit that
    // fits, and one byte more.
    auto over = run_on(io_, client.deliver(key_of(1), Bytes(kMaxDepositEnvelope + 1, 0)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), RelayError::Kind::Pairing);
    EXPECT_EQ(over.error().code(), yol::ErrorCode::TooLarge);
    const auto message = std::to_string(yol::noise::kMaxTransportPlaintext);
    EXPECT_EQ(over.error().text(), "pairing: transport message too large: " +
                                       std::to_string(yol::noise::kMaxTransportPlaintext + 1) + " bytes (max " + message + ")");
    // This size is noticed only after connecting: the fake handles a connection but receives no
    // request on it.
    ASSERT_TRUE(relay.wait_handled(1));
    EXPECT_TRUE(relay.requests().empty());

    // The same client can be used again after a failure. Each call opens its own connection, so
    // the handled count rises to two while this is the first request to arrive.
    auto fits = run_on(io_, client.deliver(key_of(1), Bytes(kMaxDepositEnvelope, 0)));
    ASSERT_TRUE(fits) << fits.error().text();
    ASSERT_TRUE(relay.wait_handled(2));
    ASSERT_EQ(relay.requests().size(), 1u);
    // Equality shows that kMaxDepositEnvelope is exact: the envelope and the encoding around it
    // fill the transport message to the last byte.
    EXPECT_EQ(relay.requests()[0].size(), yol::noise::kMaxTransportPlaintext);

    // A tunnel payload above its own limit is refused by request() itself.
    auto tunnel = run_on(io_, client.request(LinkTunnel{filled(32, 1), Bytes(4097, 0)}));
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().text(), "envelope too large: 4097 bytes (max 4096)");
    // Unlike the oversized envelope at the top, this refusal still costs a connection, so the
    // handled count reaches three while the number of requests stays at one.
    ASSERT_TRUE(relay.wait_handled(3));
    EXPECT_EQ(relay.requests().size(), 1u);
}

}  // namespace

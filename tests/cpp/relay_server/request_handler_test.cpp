/*
 * Drives the relay's request handler directly, without a network, against an in-memory SQLite
 * mailbox store. Each test encodes a relay message, hands the bytes to handle_request together
 * with the caller's key, the limits and a fixed clock value, then inspects the typed reply and the
 * refusal text. Deposits, fetches and acks within one test share the fixture's store, so their
 * order matters. Limits are passed again with each request, so a test changes them before the
 * sends they should govern.
 */
#include <gtest/gtest.h>

#include "yol/relay/server/request_handler.hpp"
#include "yol/relay/server/sqlite_store.hpp"

namespace {

using namespace yol::relay;
using namespace yol::relay::server;

Key32 key_of(std::uint8_t v) {
    Key32 k{};
    k.fill(v);
    return k;
}

const Key32 kAlice = key_of(0xA1);
const Key32 kBob = key_of(0xB0);
constexpr std::uint64_t kNow = 1'700'000'000'000;  // a real clock value: 8-byte timestamps

// GoogleTest builds a new fixture object for each test, so neither mailbox contents nor a changed
// limit carries over into the next one.
class RequestHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MailboxLimits mailbox;
        mailbox.max_envelopes = 3;
        // One sender may fill the whole mailbox: the tests make all three deposits as kAlice, and
        // a lower share could refuse her before max_envelopes is reached.
        mailbox.sender_share_percent = 100;
        // The handler's logic needs no file: an in-memory database.
        auto store = SqliteMailboxStore::open(":memory:", mailbox);
        ASSERT_TRUE(store) << store.error();
        store_ = std::move(store).value();
        // Both have connected before: their mailboxes take deposits in full.
        for (const Key32& owner : {kAlice, kBob}) ASSERT_TRUE(store_->note_owner(owner, kNow));
    }

    // The caller's key travels beside the encoded message, not inside it, so a test acts as Alice
    // or Bob just by changing this argument. Encoding first means that the handler's decoding is
    // exercised too.
    HandlerOutcome send(const Key32& caller, const RelayMessage& request) {
        const auto bytes = encode_relay_message(request);
        return handle_request(*store_, caller, bytes, limits_, kNow);
    }

    // Returns the id the store gave the envelope. GoogleTest's ASSERT macros need a void function,
    // so a wrong reply is recorded with EXPECT and an empty id is returned instead of
    // dereferencing null.
    Bytes deliver_ok(const Key32& from, const Key32& to, Bytes envelope) {
        auto out = send(from, Deliver{Bytes(to.begin(), to.end()), std::move(envelope)});
        EXPECT_TRUE(out.refusal.empty()) << out.refusal;
        const auto* result = std::get_if<DeliverResult>(&out.reply);
        EXPECT_NE(result, nullptr) << variant_name(out.reply);
        return result ? result->id : Bytes{};
    }

    FetchResult fetch_ok(const Key32& caller, std::uint32_t limit) {
        auto out = send(caller, Fetch{limit});
        const auto* result = std::get_if<FetchResult>(&out.reply);
        EXPECT_NE(result, nullptr) << variant_name(out.reply);
        return result ? *result : FetchResult{};
    }

    // A failed request must show up twice: as an Error reply for the client and as a non-empty
    // refusal in the outcome. Static because it reads only the outcome it is given.
    static Error error_of(const HandlerOutcome& out) {
        const auto* e = std::get_if<Error>(&out.reply);
        EXPECT_NE(e, nullptr) << variant_name(out.reply);
        EXPECT_FALSE(out.refusal.empty());
        return e ? *e : Error{};
    }

    std::unique_ptr<SqliteMailboxStore> store_;
    HandlerLimits limits_;
};

TEST_F(RequestHandlerTest, DeliverFetchAckUseTheAuthenticatedCaller) {
    const Bytes id = deliver_ok(kAlice, kBob, Bytes{'h', 'i'});
    ASSERT_EQ(id.size(), kEnvelopeIdLen);

    EXPECT_TRUE(fetch_ok(kAlice, 50).envelopes.empty()) << "the sender's own mailbox is empty";
    auto fetched = fetch_ok(kBob, 50);
    ASSERT_EQ(fetched.envelopes.size(), 1u);
    EXPECT_EQ(fetched.envelopes[0].id, id);
    EXPECT_EQ(fetched.envelopes[0].from, Bytes(kAlice.begin(), kAlice.end()));
    EXPECT_EQ(fetched.envelopes[0].envelope, (Bytes{'h', 'i'}));
    EXPECT_EQ(fetched.envelopes[0].created_at, kNow);
    EXPECT_FALSE(fetched.has_more);

    // Acking someone else's envelope is not an error: it deletes nothing and reports 0. This has
    // to run before Bob's own ack, which removes the envelope and would make a 0 here prove
    // nothing.
    auto foreign = send(kAlice, Ack{{id}});
    ASSERT_TRUE(std::holds_alternative<AckResult>(foreign.reply));
    EXPECT_EQ(std::get<AckResult>(foreign.reply).deleted, 0u);
    auto own = send(kBob, Ack{{id}});
    ASSERT_TRUE(std::holds_alternative<AckResult>(own.reply));
    EXPECT_EQ(std::get<AckResult>(own.reply).deleted, 1u);
    EXPECT_TRUE(fetch_ok(kBob, 50).envelopes.empty());
}

TEST_F(RequestHandlerTest, LargestDepositIsTheLargestAReplyCanCarry) {
    const std::size_t max = max_fetchable_envelope();
    // A reply holding one envelope of that size is exactly what one transport message holds.
    FetchResult one;
    // UINT64_MAX gives the timestamp its widest CBOR encoding. kNow is above 32 bits and takes the
    // same 8 bytes, so the real deposit below is measured under the same worst case. A new field
    // in the reply would break the equality until max_fetchable_envelope accounts for it.
    one.envelopes.push_back(WireEnvelope{Bytes(16), Bytes(32), Bytes(max), UINT64_MAX});
    one.has_more = true;
    EXPECT_EQ(encode_relay_message(one).size(), kMaxReplyBytes);

    deliver_ok(kAlice, kBob, Bytes(max, 0x5A));
    auto fetched = fetch_ok(kBob, 50);
    ASSERT_EQ(fetched.envelopes.size(), 1u);
    EXPECT_EQ(fetched.envelopes[0].envelope.size(), max);

    const Error e = error_of(send(kAlice, Deliver{Bytes(kBob.begin(), kBob.end()), Bytes(max + 1)}));
    EXPECT_EQ(e.code, "too-large");
    EXPECT_EQ(e.msg, "envelope too large: " + std::to_string(max + 1) + " bytes (max " + std::to_string(max) + ")");
}

TEST_F(RequestHandlerTest, ConfiguredEnvelopeLimit) {
    // The limit is inclusive: 10 bytes pass and 11 are refused. It is far below what a reply can
    // carry, so the configured value decides here.
    limits_.max_envelope_bytes = 10;
    deliver_ok(kAlice, kBob, Bytes(10));
    const Error e = error_of(send(kAlice, Deliver{Bytes(kBob.begin(), kBob.end()), Bytes(11)}));
    EXPECT_EQ(e.code, "too-large");
    EXPECT_EQ(e.msg, "envelope too large: 11 bytes (max 10)");
}

TEST_F(RequestHandlerTest, FetchReplyStaysWithinOneTransportMessage) {
    // Three envelopes of 30,000 bytes make 90,000, more than one reply can hold, while two make
    // 60,000 and fit. The count limit of 50 is not what stops the fetch. Each envelope is filled
    // with its index, so a first byte of 1 in the second shows that delivery order is kept.
    for (int i = 0; i < 3; ++i) deliver_ok(kAlice, kBob, Bytes(30'000, static_cast<std::uint8_t>(i)));
    auto out = send(kBob, Fetch{50});
    ASSERT_TRUE(std::holds_alternative<FetchResult>(out.reply));
    EXPECT_LE(encode_relay_message(out.reply).size(), kMaxReplyBytes);
    const auto& fetched = std::get<FetchResult>(out.reply);
    ASSERT_EQ(fetched.envelopes.size(), 2u);
    EXPECT_EQ(fetched.envelopes[1].envelope[0], 1);
    EXPECT_TRUE(fetched.has_more) << "the third waits for the next fetch";
}

TEST_F(RequestHandlerTest, FetchLimitIsCapped) {
    limits_.max_fetch = 2;
    // One-byte envelopes keep the reply far from its size limit, so only max_fetch can cut 1000
    // down to 2 and leave the third envelope for has_more to announce.
    for (std::uint8_t i = 0; i < 3; ++i) deliver_ok(kAlice, kBob, Bytes{i});
    auto fetched = fetch_ok(kBob, 1000);
    EXPECT_EQ(fetched.envelopes.size(), 2u);
    EXPECT_TRUE(fetched.has_more);
}

TEST_F(RequestHandlerTest, FullMailboxIsRefused) {
    for (std::uint8_t i = 0; i < 3; ++i) deliver_ok(kAlice, kBob, Bytes{i});
    const Error e = error_of(send(kAlice, Deliver{Bytes(kBob.begin(), kBob.end()), Bytes{9}}));
    EXPECT_EQ(e.code, "mailbox-full");
    EXPECT_EQ(e.msg, "mailbox holds 3 envelopes (max 3)");
}

TEST_F(RequestHandlerTest, MalformedAndUnsupportedRequestsGetAnError) {
    struct Case {
        const char* name;
        Bytes request;
        const char* code;
        const char* msg_start;
    };
    // The bad element comes second in the ack and sender lists, after a valid one, so checking
    // only the first would not pass. The 33-byte sender key shows that an overlong key is refused
    // as well. The overlong list has 257 entries and already fails while decoding, hence its
    // "decode: " prefix.
    const Case cases[] = {
        {"not cbor", Bytes{0xFF, 0x00}, "bad-request", "decode: "},
        {"empty", Bytes{}, "bad-request", "decode: "},
        {"short recipient", encode_relay_message(Deliver{Bytes(31), Bytes{1}}), "bad-request",
         "recipient key must be 32 bytes (got 31)"},
        {"short ack id", encode_relay_message(Ack{{Bytes(16), Bytes(15)}}), "bad-request",
         "envelope id must be 16 bytes (got 15)"},
        {"reply variant", encode_relay_message(DeliverResult{Bytes(16)}), "unsupported",
         "unsupported request: DeliverResult"},
        {"hello", encode_relay_message(Hello{"1", 10}), "unsupported", "unsupported request: Hello"},
        {"link", encode_relay_message(LinkTunnel{Bytes(32), Bytes{1}}), "unsupported",
         "unsupported request: LinkTunnel"},
        {"short sender in a list", encode_relay_message(AcceptSenders{{Bytes(32), Bytes(33)}}), "bad-request",
         "sender key must be 32 bytes (got 33)"},
        {"list too long", encode_relay_message(AcceptSenders{std::vector<Bytes>(kMaxAcceptedSenders + 1, Bytes(32))}),
         "bad-request", "decode: field `senders`: more than 256 senders"},
    };
    for (const auto& c : cases) {
        auto out = handle_request(*store_, kAlice, c.request, limits_, kNow);
        const Error e = error_of(out);
        EXPECT_EQ(e.code, c.code) << c.name;
        // rfind with position 0 matches only at the start of the string, so this is a prefix test.
        // It leaves the decoder free to word the rest of its message.
        EXPECT_EQ(e.msg.rfind(c.msg_start, 0), 0u) << c.name << ": " << e.msg;
        EXPECT_EQ(out.refusal.rfind(std::string(c.code) + ": ", 0), 0u) << c.name;
    }
    EXPECT_TRUE(fetch_ok(kBob, 50).envelopes.empty()) << "nothing was stored";
}

TEST_F(RequestHandlerTest, LinkAttachIsAnsweredWithTheRelaysVersionAndRingSize) {
    auto out = handle_request(*store_, kBob, encode_relay_message(LinkAttach{}), limits_, kNow);
    ASSERT_TRUE(out.refusal.empty()) << out.refusal;
    const auto* ack = std::get_if<LinkAttachAck>(&out.reply);
    ASSERT_NE(ack, nullptr) << variant_name(out.reply);
    EXPECT_FALSE(ack->version.empty());
    // The expected size is the length of an envelope id, not an envelope limit: whoever receives a
    // ring still has to fetch the envelope itself.
    EXPECT_EQ(ack->max_payload_bytes, kEnvelopeIdLen) << "a ring carries the envelope id only";
}

}  // namespace

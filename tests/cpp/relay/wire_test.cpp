/*
 * Pins the CBOR form of relay messages from both sides. The encoder is compared with fixed byte
 * strings, and sample messages go through encode, decode and encode again to the same bytes. The
 * reader is also fed hand-built input, from a cbor::Writer or from spaced hex, to cover reordered,
 * duplicate, mistyped and cut-off fields. A message is a map whose type text picks the variant,
 * while the other keys are its fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "yol/base/cbor.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/wire.hpp"

namespace {

using namespace yol::relay;
namespace cbor = yol::cbor;

Bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ') compact += c;
    return yol::hex_decode(compact).value();
}

// Neighbouring bytes differ, so a shifted or reversed copy would show. Values would wrap after
// 255; seq(240, 16) ends exactly there.
Bytes seq(std::uint8_t first, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// Returns an empty string when decoding unexpectedly succeeds, so the caller's comparison fails
// too. The streamed text is evaluated only on failure, that is, when decoded does hold a value.
std::string error_of(const Bytes& encoded) {
    auto decoded = decode_relay_message(encoded);
    EXPECT_FALSE(decoded) << "decoded as " << variant_name(*decoded);
    return decoded ? std::string() : decoded.error();
}

TEST(RelayWire, PublishedVectors) {
    // 50 is above 23, the largest integer that fits in CBOR's first byte, so the limit takes two
    // bytes, 18 32.
    EXPECT_EQ(encode_relay_message(Fetch{50}), hex("a2 64 74 79 70 65 68 66 65 74 63 68 2d 76 31 65 6c 69 6d 69 74 18 32"));

    // An ack id is an array of 16 integers (90), not a byte string. Values 10 to 17 hex take one
    // byte each, those from 18 hex take two.
    EXPECT_EQ(encode_relay_message(Ack{{seq(0x10, 16)}}),
              hex("a2 64 74 79 70 65 66 61 63 6b 2d 76 31 63 69 64 73 81 90 10 11 12 13 14 15 16 17 18 18 18 19 18 "
                  "1a 18 1b 18 1c 18 1d 18 1e 18 1f"));

    const Bytes key = seq(0xA0, 32);
    const Bytes envelope(300, 0x42);
    Bytes expected = hex("a3 64 74 79 70 65 6a 64 65 6c 69 76 65 72 2d 76 31 62 74 6f 58 20");
    expected.insert(expected.end(), key.begin(), key.end());
    const Bytes envelope_key = hex("68 65 6e 76 65 6c 6f 70 65 59 01 2c");  // "envelope", bytes(300)
    expected.insert(expected.end(), envelope_key.begin(), envelope_key.end());
    expected.insert(expected.end(), envelope.begin(), envelope.end());
    const Bytes deliver = encode_relay_message(Deliver{key, envelope});
    EXPECT_EQ(deliver, expected);
    // The fixed overhead that limits a deposit to 65453 bytes of envelope.
    EXPECT_EQ(deliver.size() - envelope.size(), 66u);

    Bytes attach = hex("a1 64 74 79 70 65 6e");
    const std::string tag = "link-attach-v1";
    attach.insert(attach.end(), tag.begin(), tag.end());
    EXPECT_EQ(encode_relay_message(LinkAttach{}), attach);

    const Bytes empty_fetch = encode_relay_message(FetchResult{{}, false});
    const Bytes tail = hex("69 65 6e 76 65 6c 6f 70 65 73 80 68 68 61 73 5f 6d 6f 72 65 f4");  // envelopes [] has_more false
    // The subtraction below would point before the start of the buffer if the message were shorter
    // than the tail.
    ASSERT_GE(empty_fetch.size(), tail.size());
    EXPECT_EQ(Bytes(empty_fetch.end() - tail.size(), empty_fetch.end()), tail);
}

TEST(RelayWire, AcceptSendersBytesAndItsBound) {
    // {"type": "accept-senders-v1", "senders": [h'00..1f']}
    Bytes expected = hex("a2 64 74 79 70 65 71");
    const std::string tag = "accept-senders-v1";
    expected.insert(expected.end(), tag.begin(), tag.end());
    // Sender keys are byte strings (58 20), unlike the integer arrays of ack ids.
    const Bytes field = hex("67 73 65 6e 64 65 72 73 81 58 20");  // "senders", [ bytes(32)
    expected.insert(expected.end(), field.begin(), field.end());
    const Bytes key = seq(0, 32);
    expected.insert(expected.end(), key.begin(), key.end());
    EXPECT_EQ(encode_relay_message(AcceptSenders{{key}}), expected);

    // The longest list fits one transport message; one more key is refused while reading.
    const AcceptSenders longest{std::vector<Bytes>(kMaxAcceptedSenders, key)};
    // A key costs 34 bytes with its head, so 256 keys come to 8704 bytes, plus 35 for the rest.
    EXPECT_LT(encode_relay_message(longest).size(), 65'519u);
    // The encoder does not hold the bound: it writes all 257 keys, and the decoder is what refuses
    // them.
    AcceptSenders over = longest;
    over.senders.push_back(key);
    EXPECT_EQ(error_of(encode_relay_message(over)), "field `senders`: more than 256 senders");
}

TEST(RelayWire, AckIdBytesUseShortestIntegers) {
    Bytes id(16, 0);
    id[0] = 0x17;
    id[1] = 0x18;
    id[2] = 0xff;
    const Bytes encoded = encode_relay_message(Ack{{id}});
    // 17 hex (23) is the last value that fits in one byte, 18 becomes 18 18, ff becomes 18 ff, and
    // 0 is one byte again. The leading 81 90 ties the match to the start of the id list.
    const Bytes start = hex("81 90 17 18 18 18 ff 00");
    auto at = std::search(encoded.begin(), encoded.end(), start.begin(), start.end());
    EXPECT_NE(at, encoded.end());
}

TEST(RelayWire, EveryVariantRoundTrips) {
    // The rows reach for edges: the largest 32-bit limit, empty lists, an empty envelope, a time
    // of 0, and ack bytes on both sides of the one-byte integer form. A new message type needs its
    // own row.
    const std::vector<RelayMessage> all = {
        Deliver{seq(1, 32), seq(9, 70)},
        DeliverResult{seq(2, 16)},
        Fetch{4294967295u},
        FetchResult{{WireEnvelope{seq(3, 16), seq(4, 32), seq(5, 3), 1700000000123ull},
                     WireEnvelope{seq(6, 16), seq(7, 32), {}, 0}},
                    true},
        Ack{{seq(0, 16), seq(240, 16)}},
        Ack{{}},
        AckResult{3},
        Error{"rate_limited", "slow down"},
        Hello{"1.0", 1052672},
        LinkAttach{},
        LinkAttachAck{"1.0", 4096},
        LinkTunnel{seq(8, 32), seq(1, 10)},
        LinkInbound{seq(9, 32), seq(2, 11)},
        LinkUnreachable{seq(10, 32)},
        AcceptSenders{{seq(11, 32), seq(12, 32)}},
        AcceptSenders{{}},
        AcceptSendersResult{2},
    };
    for (const auto& message : all) {
        SCOPED_TRACE(std::string(variant_name(message)));
        const Bytes encoded = encode_relay_message(message);
        auto decoded = decode_relay_message(encoded);
        ASSERT_TRUE(decoded) << decoded.error();
        ASSERT_EQ(decoded->index(), message.index());
        // Same bytes again proves every field came back.
        EXPECT_EQ(encode_relay_message(*decoded), encoded);
    }
}

TEST(RelayWire, ReaderToleratesOrderExtraKeysAndIndefiniteLengths) {
    // type last, an unknown key with a nested value first
    cbor::Writer w;
    // The count promises three pairs, and the calls that follow must write exactly that many. The
    // unknown key's value is itself a map, so the reader has to skip all of it to find id, then
    // keep id until type tells what it belongs to.
    w.map(3);
    w.text("extra");
    w.map(1);
    w.text("x");
    w.array(0);
    w.text("id");
    w.bytes(seq(0, 16));
    w.text("type");
    w.text("deliver-result-v1");
    auto decoded = decode_relay_message(w.data());
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_TRUE(std::holds_alternative<DeliverResult>(*decoded));
    EXPECT_EQ(std::get<DeliverResult>(*decoded).id, seq(0, 16));

    // indefinite map and arrays, envelope keys in another order, has_more first
    const Bytes indefinite = hex(
        "bf 68 68 61 73 5f 6d 6f 72 65 f5"                                      // has_more: true
        " 64 74 79 70 65 6f 66 65 74 63 68 2d 72 65 73 75 6c 74 2d 76 31"      // type: fetch-result-v1
        " 69 65 6e 76 65 6c 6f 70 65 73 9f"                                    // envelopes: [_
        "  a4 6a 63 72 65 61 74 65 64 5f 61 74 19 03 e8"                       //   created_at: 1000
        "     68 65 6e 76 65 6c 6f 70 65 42 68 69"                             //   envelope: 'hi'
        "     64 66 72 6f 6d 41 01 62 69 64 41 02"                             //   from: 01, id: 02
        "  ff ff");
    auto fetched = decode_relay_message(indefinite);
    ASSERT_TRUE(fetched) << fetched.error();
    const auto& result = std::get<FetchResult>(*fetched);
    EXPECT_TRUE(result.has_more);
    ASSERT_EQ(result.envelopes.size(), 1u);
    EXPECT_EQ(result.envelopes[0].created_at, 1000u);
    EXPECT_EQ(result.envelopes[0].envelope, (Bytes{'h', 'i'}));
    // One byte is accepted for from and id: the decoder does not check their lengths, so code that
    // needs 32 or 16 bytes has to.
    EXPECT_EQ(result.envelopes[0].from, Bytes{1});
    EXPECT_EQ(result.envelopes[0].id, Bytes{2});
}

// Builds {"type": tag, then the given key/value writers}.
template <class... Fields>
Bytes map_of(std::string_view tag, Fields... fields) {
    cbor::Writer w;
    // One pair for type plus one per writer, so each writer must emit exactly one key and one
    // value. They run left to right, and a repeated key is written as given, which the duplicate
    // cases need.
    w.map(1 + sizeof...(fields));
    w.text("type");
    w.text(tag);
    (fields(w), ...);
    return w.take();
}
// Captures by copy, because the writer runs later inside map_of, after these parameters are gone.
auto text_kv(std::string key, std::string value) {
    return [=](cbor::Writer& w) { w.text(key); w.text(value); };
}
auto uint_kv(std::string key, std::uint64_t value) {
    return [=](cbor::Writer& w) { w.text(key); w.unsigned_int(value); };
}
auto bytes_kv(std::string key, Bytes value) {
    return [=](cbor::Writer& w) { w.text(key); w.bytes(value); };
}

TEST(RelayWire, ReaderRefusesWhatIsNotAMessage) {
    cbor::Writer no_type;
    no_type.map(1);
    no_type.text("limit");
    no_type.unsigned_int(1);

    // 256 is one more than a byte holds, so the integer form of an id can carry values that its
    // decoded form cannot.
    cbor::Writer ack_wide_byte;
    ack_wide_byte.map(2);
    ack_wide_byte.text("type");
    ack_wide_byte.text("ack-v1");
    ack_wide_byte.text("ids");
    ack_wide_byte.array(1);
    ack_wide_byte.array(1);
    ack_wide_byte.unsigned_int(256);

    // All fields are present and only the type of has_more is wrong: 1 does not pass for true.
    cbor::Writer has_more_int;
    has_more_int.map(3);
    has_more_int.text("type");
    has_more_int.text("fetch-result-v1");
    has_more_int.text("envelopes");
    has_more_int.array(0);
    has_more_int.text("has_more");
    has_more_int.unsigned_int(1);

    // The outer message is complete, so the missing from can only be the envelope's own.
    cbor::Writer envelope_missing_from;
    envelope_missing_from.map(3);
    envelope_missing_from.text("type");
    envelope_missing_from.text("fetch-result-v1");
    envelope_missing_from.text("has_more");
    envelope_missing_from.boolean(false);
    envelope_missing_from.text("envelopes");
    envelope_missing_from.array(1);
    envelope_missing_from.map(3);
    envelope_missing_from.text("id");
    envelope_missing_from.bytes(seq(0, 16));
    envelope_missing_from.text("envelope");
    envelope_missing_from.bytes({});
    envelope_missing_from.text("created_at");
    envelope_missing_from.unsigned_int(0);

    // Reasons are matched in part, so wording around them may change. In the truncated input 68
    // promises eight bytes and two follow; the trailing case is a complete link-attach-v1 with one
    // byte more.
    const struct {
        const char* name;
        Bytes input;
        std::string reason_part;
    } cases[] = {
        {"missing field", map_of("deliver-v1", bytes_kv("to", seq(0, 32))), "missing field `envelope`"},
        {"duplicate field", map_of("deliver-result-v1", bytes_kv("id", seq(0, 16)), bytes_kv("id", seq(1, 16))),
         "duplicate field `id`"},
        {"duplicate type", map_of("fetch-v1", uint_kv("limit", 1), text_kv("type", "fetch-v1")),
         "duplicate field `type`"},
        {"no type", no_type.take(), "missing field `type`"},
        {"unknown variant", map_of("deliver-v2"), "unknown variant `deliver-v2`, expected one of `deliver-v1`"},
        {"text where bytes", map_of("deliver-result-v1", text_kv("id", "abc")), "invalid type: text string"},
        {"bytes where text", map_of("error-v1", bytes_kv("code", {1}), text_kv("msg", "m")),
         "invalid type: byte string"},
        {"limit beyond 32 bits", map_of("fetch-v1", uint_kv("limit", 4294967296ull)), "4294967296"},
        {"ack id byte above 255", ack_wide_byte.take(), "256"},
        {"integer where boolean", has_more_int.take(), "expected a boolean"},
        {"envelope without from", envelope_missing_from.take(), "missing field `from`"},
        {"not a map", hex("83 01 02 03"), "invalid type: array"},
        {"truncated", hex("a2 64 74 79 70 65 68 66 65"), "unexpected end of input"},
        {"trailing bytes", hex("a1 64 74 79 70 65 6e 6c 69 6e 6b 2d 61 74 74 61 63 68 2d 76 31 00"),
         "trailing data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reason = error_of(c.input);
        EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    }
}

}  // namespace

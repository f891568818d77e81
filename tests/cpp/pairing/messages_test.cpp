/*
 * Checks the pairing message codec against CBOR written by hand as hex strings. Small helpers
 * assemble those strings, and hex() turns a finished one into bytes for decode_message. Encoding
 * has to match the expected bytes exactly and then survive a round trip. Decoding is also fed
 * reordered, extended and alternative forms that it must accept, and malformed ones that it must
 * refuse with a given reason. The last test fixes the printed form, which the round trip relies on
 * to compare messages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yol/base/encoding.hpp"
#include "yol/pairing/messages.hpp"

namespace {

using namespace yol;
using namespace yol::pairing;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view h) { return hex_decode(h).value(); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// CBOR text strings shorter than 24 bytes, written by hand.
std::string t(std::string_view s) {
    // A text head is 0x60 plus the length, which works up to 23; from 24 on, the low five bits
    // announce separate length bytes instead. t("type") gives 64 followed by 74797065.
    return hex_encode(Bytes{static_cast<std::uint8_t>(0x60 + s.size())}) + hex_encode(bytes_of(s));
}

yol::Key32 key_0_to_31() {
    yol::Key32 k{};
    // The bytes all differ, so a key that is shifted, cut or reversed on the wire cannot match the
    // expected hex.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}

// Records a failure but still returns a message, because ASSERT_TRUE can only be used in functions
// that return void. No caller looks for Pong, so the caller's own check of the variant fails too
// instead of passing by accident.
YolMessage decoded(const std::string& hex_body) {
    auto m = decode_message(hex(hex_body));
    EXPECT_TRUE(m) << hex_body << " -> " << (m ? "" : m.error().text());
    return m ? *m : YolMessage{Pong{}};
}

// The order of the map entries is part of the expectation, with the type first. A transfer without
// a note still has five entries (a5), because the note is written as null (f6) and not left out.
TEST(Messages, ExactEncodings) {
    // This is 18 bytes long, hence the byte string head 52 (0x40 + 18) in the expected transfer.
    const std::string envelope = R"({"v":1,"ct":"abc"})";
    // Integers take their shortest form: 5 is 05, 300 is 19 with the two bytes 012c, and a value
    // beyond 32 bits is 1b with eight bytes. Container heads carry the count, so a3 is a map of
    // three entries and 82 an array of two items; f4 and f5 are false and true.
    const std::vector<std::pair<YolMessage, std::string>> cases = {
        {Ping{}, "a1" + t("type") + t("ping-v1")},
        {Pong{}, "a1" + t("type") + t("pong-v1")},
        {Identity{"Alice", "Laptop"}, "a3" + t("type") + t("identity-v1") + t("name") + t("Alice") + t("device") +
                                          t("Laptop")},
        {VaultTransfer{"a.vault", bytes_of(envelope), std::nullopt, 1715000000123},
         "a5" + t("type") + t("vault-transfer-v1") + t("filename") + t("a.vault") + t("vault_bytes") + "52" +
             hex_encode(bytes_of(envelope)) + t("note") + "f6" + t("timestamp") + "1b0000018f4df73e7b"},
        {VaultTransfer{"f", {}, std::string("hi"), 5},
         "a5" + t("type") + t("vault-transfer-v1") + t("filename") + t("f") + t("vault_bytes") + "40" + t("note") +
             t("hi") + t("timestamp") + "05"},
        {ListenAddrs{{"10.0.0.2:4000", "127.0.0.1:4000"}},
         "a2" + t("type") + t("listen-addrs-v1") + t("addrs") + "82" + t("10.0.0.2:4000") + t("127.0.0.1:4000")},
        {VaultReceived{300}, "a2" + t("type") + t("vault-received-v1") + t("size") + "19012c"},
        {Relays{{{"r.example", 7892, key_0_to_31()}}, true},
         "a3" + t("type") + t("relays-v1") + t("relays") + "81" + "a3" + t("host") + t("r.example") + t("port") +
             "191ed4" + t("public_key") + "5820" + hex_encode(key_0_to_31()) + t("sealed") + "f5"},
        {Relays{{}, false}, "a3" + t("type") + t("relays-v1") + t("relays") + "80" + t("sealed") + "f4"},
        {Unpair{}, "a1" + t("type") + t("unpair-v1")},
    };
    for (const auto& [message, expected] : cases) {
        const Bytes wire = encode_message(message);
        EXPECT_EQ(hex_encode(wire), expected) << display_message(message);
        auto back = decode_message(wire);
        ASSERT_TRUE(back) << back.error().text();
        // This compares just what display_message prints, where a vault counts as its size and a
        // relay as host and port. The vault bytes get a full comparison in the block below.
        EXPECT_EQ(display_message(*back), display_message(message));
    }
    // One byte for the map head, 5 for "type" and 8 for "ping-v1", each text with its head byte.
    EXPECT_EQ(encode_message(Ping{}).size(), 14u);

    // The vault's JSON arrives byte for byte, also when it is large.
    Bytes big(1 << 20);
    // Seven is odd, so i * 7 modulo 256 runs through all 256 byte values before it repeats. The
    // size of 1048576 also needs a length field of more than two bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    auto back = decode_message(encode_message(VaultTransfer{"big.vault", big, std::nullopt, 1}));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<VaultTransfer>(*back).vault_bytes, big);
}

TEST(Messages, ReaderIsLenientAboutOrderExtrasAndByteForms) {
    // Two map entries, the filename and timestamp 1000 (0x03e8); a map head with a count has to
    // include both.
    const std::string rest = t("filename") + t("v.json") + t("timestamp") + "1903e8";
    // Each body carries the same two vault bytes, 7b7d. They come as a byte string (42), as text,
    // as an array of the integers 123 and 125 (187b, 187d), or as two one-byte chunks between 5f
    // and ff. The unknown entries include a nested map, which must be skipped whole, and an
    // integer key, 07.
    const std::vector<std::pair<std::string, std::string>> vault_cases = {
        {"type last", "a4" + t("filename") + t("v.json") + t("vault_bytes") + "427b7d" + t("timestamp") + "1903e8" +
                          t("type") + t("vault-transfer-v1")},
        {"unknown entries skipped", "a6" + t("extra") + "a1" + t("deep") + "83010203" + t("type") +
                                        t("vault-transfer-v1") + t("vault_bytes") + "427b7d" + rest + "07" + "f6"},
        {"vault_bytes as text", "a4" + t("type") + t("vault-transfer-v1") + t("vault_bytes") + t("{}") + rest},
        {"vault_bytes as integer array", "a4" + t("type") + t("vault-transfer-v1") + t("vault_bytes") + "82187b187d" +
                                             rest},
        {"vault_bytes indefinite", "a4" + t("type") + t("vault-transfer-v1") + t("vault_bytes") + "5f417b417dff" +
                                       rest},
        {"indefinite map, note null", "bf" + t("type") + t("vault-transfer-v1") + t("vault_bytes") + "427b7d" +
                                          t("note") + "f6" + rest + "ff"},
    };
    for (const auto& [label, body] : vault_cases) {
        const auto message = decoded(body);
        ASSERT_TRUE(std::holds_alternative<VaultTransfer>(message)) << label;
        const auto& v = std::get<VaultTransfer>(message);
        EXPECT_EQ(v.filename, "v.json") << label;
        EXPECT_EQ(v.vault_bytes, bytes_of("{}")) << label;
        // The note is absent in every body but the last, where it is null; both must come out as
        // no value.
        EXPECT_EQ(v.note, std::nullopt) << label;
        EXPECT_EQ(v.timestamp, 1000u) << label;
    }

    // Fields of other variants do not have to fit: only the chosen variant's fields are read.
    const auto id = decoded("a4" + t("timestamp") + t("not a number") + t("device") + t("d") + t("name") + t("n") +
                            t("type") + t("identity-v1"));
    ASSERT_TRUE(std::holds_alternative<Identity>(id));
    EXPECT_EQ(std::get<Identity>(id).name, "n");
    EXPECT_EQ(std::get<Identity>(id).device, "d");
    EXPECT_TRUE(std::holds_alternative<Ping>(decoded("a2" + t("x") + "00" + t("type") + t("ping-v1"))));
}

// One relay entry with this port (CBOR hex) and the key 00..1f.
std::string relay_entry(const std::string& port_hex) {
    // The port is passed as raw CBOR so that callers can go outside the range: 00 is port 0, and
    // 1a00010000 is 65536, one above the largest port.
    return "a3" + t("host") + t("h") + t("port") + port_hex + t("public_key") + "5820" + hex_encode(key_0_to_31());
}

TEST(Messages, DecodeFailuresAreCborErrorsWithTheReason) {
    // This is already one complete entry, so a map starting with a4 + vt needs three more.
    const std::string vt = t("type") + t("vault-transfer-v1");
    // Most bodies differ from a valid message in one respect, so the reason is unambiguous. Among
    // the timestamps, 20 is -1, and c2420100 is a bignum of value 256, refused for its form even
    // though the number is small. In the vault, 8119012c is an array holding 300, which does not
    // fit in a byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "unexpected end of input"},
        {"a0", "missing field `type`"},
        {"a2" + t("type") + t("ping-v1") + t("type") + t("ping-v1"), "duplicate field `type`"},
        {"a1" + t("type") + t("vault-transfer-v2"),
         "unknown variant `vault-transfer-v2`, expected one of `vault-transfer-v1`, `identity-v1`, `ping-v1`, "
         "`pong-v1`, `listen-addrs-v1`, `vault-received-v1`, `relays-v1`, `unpair-v1`"},
        {"a1" + t("type") + "01", "field `type`: invalid type: integer, expected a text string"},
        {"a3" + vt + t("vault_bytes") + "40" + t("timestamp") + "00", "missing field `filename`"},
        {"a3" + vt + t("filename") + t("f") + t("timestamp") + "00", "missing field `vault_bytes`"},
        {"a3" + vt + t("filename") + t("f") + t("vault_bytes") + "40", "missing field `timestamp`"},
        {"a5" + vt + t("filename") + t("f") + t("filename") + t("g") + t("vault_bytes") + "40" + t("timestamp") + "00",
         "duplicate field `filename`"},
        {"a4" + vt + t("filename") + t("f") + t("vault_bytes") + "40" + t("timestamp") + "20",
         "field `timestamp`: invalid type: negative integer"},
        {"a4" + vt + t("filename") + t("f") + t("vault_bytes") + "40" + t("timestamp") + "c2420100",
         "field `timestamp`: invalid type: byte string"},
        {"a4" + vt + t("filename") + t("f") + t("vault_bytes") + "8119012c" + t("timestamp") + "00",
         "field `vault_bytes`: invalid value: integer `300`"},
        {"a4" + vt + t("filename") + t("f") + t("vault_bytes") + "01" + t("timestamp") + "00",
         "field `vault_bytes`: invalid type: integer"},
        {"a5" + vt + t("filename") + t("f") + t("vault_bytes") + "40" + t("note") + "01" + t("timestamp") + "00",
         "field `note`: invalid type: integer"},
        {"a2" + t("type") + t("identity-v1") + t("name") + t("n"), "missing field `device`"},
        {"a1" + t("type") + "677069", "unexpected end of input"},  // text of 7 bytes cut after 2
        {"a1" + t("type") + t("ping-v1") + "00", "trailing data"},
        {"81" + t("type"), "invalid type: array, expected a map"},
        {"a1" + t("type") + t("listen-addrs-v1"), "missing field `addrs`"},
        {"a2" + t("type") + t("listen-addrs-v1") + t("addrs") + "8101", "field `addrs`: invalid type: integer"},
        {"a2" + t("type") + t("listen-addrs-v1") + t("addrs") + "89" + [] {
             // Nine items match the head 89, so the array itself is well formed and its length is
             // what gets refused.
             std::string nine;
             for (int i = 0; i < 9; ++i) nine += t("a");
             return nine;
         }(),
         "field `addrs`: too many addresses"},
        {"a1" + t("type") + t("vault-received-v1"), "missing field `size`"},
        {"a1" + t("type") + t("relays-v1"), "missing field `relays`"},
        {"a2" + t("type") + t("relays-v1") + t("relays") + "84" + relay_entry("01") + relay_entry("01") + relay_entry("01") +
             relay_entry("01"),
         "field `relays`: too many relays"},
        {"a2" + t("type") + t("relays-v1") + t("relays") + "81" + relay_entry("00"), "field `port`: out of range"},
        {"a2" + t("type") + t("relays-v1") + t("relays") + "81" + relay_entry("1a00010000"), "field `port`: out of range"},
        {"a2" + t("type") + t("relays-v1") + t("relays") + "81" + "a3" + t("host") + t("") + t("port") + "01" +
             t("public_key") + "5820" + hex_encode(key_0_to_31()),
         "field `host`: empty"},
        {"a2" + t("type") + t("relays-v1") + t("relays") + "81" + "a3" + t("host") + t("h") + t("port") + "01" +
             t("public_key") + "581f" + hex_encode(key_0_to_31()).substr(2),
         "field `public_key`: not 32 bytes"},
        {"a3" + t("type") + t("relays-v1") + t("relays") + "80" + t("sealed") + "01", "field `sealed`: invalid type: integer"},
    };
    for (const auto& [body, reason] : cases) {
        auto m = decode_message(hex(body));
        ASSERT_FALSE(m) << body;
        EXPECT_EQ(m.error().kind(), PairingError::Kind::Cbor) << body;
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(m.error().text().rfind("cbor: decode: ", 0), 0u) << m.error().text();
        // The reason may stand anywhere in the text, which leaves room for further detail around
        // it.
        EXPECT_NE(m.error().text().find(reason), std::string::npos) << m.error().text();
    }
}

TEST(Messages, DisplayNamesTheVariantAndNeverTheVault) {
    // SECRET-VAULT shows up only as its length, 12. Quotes and newlines inside strings are
    // escaped, a missing note prints as None, and a relay prints without its key.
    const std::vector<std::pair<YolMessage, std::string>> cases = {
        {VaultTransfer{"x", bytes_of("SECRET-VAULT"), std::nullopt, 5},
         R"(VaultTransfer { filename: "x", vault_bytes: 12 bytes, note: None, timestamp: 5 })"},
        {VaultTransfer{"a\"b", {}, std::string("hi\n"), 0},
         R"(VaultTransfer { filename: "a\"b", vault_bytes: 0 bytes, note: Some("hi\n"), timestamp: 0 })"},
        {Identity{"a", "b"}, R"(Identity { name: "a", device: "b" })"},
        {Ping{}, "Ping"},
        {Pong{}, "Pong"},
        {Relays{{{"r", 1, {}}, {"s", 2, {}}}, true}, R"(Relays { relays: ["r":1, "s":2], sealed: true })"},
    };
    for (const auto& [message, text] : cases) EXPECT_EQ(display_message(message), text);
}

}  // namespace

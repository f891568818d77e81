/*
 * Runs the relay commands against a fake relay in the test process. A test first queues the
 * relay's answer, then runs a command, and checks both sides: the result the caller gets, and the
 * request the relay received, decoded again from its wire form. Refusals that must come before any
 * network use are checked by the relay's count of accepted connections staying at zero. The last
 * test covers the lossy UTF-8 conversion that inbox payloads go through.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/fake_relay.hpp"
#include "support/relay_fixture.hpp"
#include "support/temp_dir.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/wire.hpp"

namespace {

using nlohmann::ordered_json;
using yol::test::AppHarness;
using yol::test::FakeRelay;
using yol::test::RelayEnv;
using yol::test::add_peer;
using yol::test::id_bytes;
using yol::test::ScopedEnv;
using yol::test::show;
namespace rl = yol::relay;

// Returns the single request the relay received. ASSERT macros cannot be used in a function with a
// return value, so on failure it records the error and returns a LinkAttach, which then fails the
// type check in the calling test as well.
rl::RelayMessage only_request(const FakeRelay& relay) {
    const auto requests = relay.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return rl::LinkAttach{};
    auto decoded = rl::decode_relay_message(requests[0]);
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded ? *decoded : rl::RelayMessage{rl::LinkAttach{}};
}

// The vault goes in as a JSON list of numbers, one for each byte, and the note is null.
ordered_json send_args(const std::string& peer_id, std::vector<int> bytes) {
    return {{"peerId", peer_id}, {"vaultBytes", bytes}, {"filename", "vault-1.vault.json"}, {"note", nullptr}};
}

TEST(RelayCommands, SendDepositsAVaultTransferPayloadForThePeer) {
    // Declared before the harness, so it is destroyed after it and the relay is there for as long
    // as the app runs.
    RelayEnv env;
    AppHarness h;
    const auto peer_key = add_peer(h);
    // The answer is queued before the command runs, because the command waits for it.
    env.relay.reply_with(rl::DeliverResult{id_bytes(0xa0)});

    const auto r = h.run("relay_send_to_peer", send_args(yol::hex_encode(peer_key), {123, 34, 0, 255}));
    ASSERT_TRUE(r.ok) << show(r);
    // id_bytes(0xa0) counts up from a0 to af, 16 bytes, and the command returns them as 32 hex
    // digits.
    EXPECT_EQ(r.value, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

    const auto request = only_request(env.relay);
    // get_if gives null for another message type, and the ASSERT then ends the test before the
    // pointer is used.
    const auto* deliver = std::get_if<rl::Deliver>(&request);
    ASSERT_NE(deliver, nullptr);
    EXPECT_EQ(deliver->to, rl::Bytes(peer_key.begin(), peer_key.end()));
    const std::string payload(deliver->envelope.begin(), deliver->envelope.end());
    const auto json = ordered_json::parse(payload);
    std::vector<std::string> keys;
    // ordered_json keeps the order of the text it parsed, so this sees the field order as sent:
    // alphabetical.
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "note", "timestamp", "type", "vault_bytes_b64"}));
    // None of the values holds a space, so one found here could only come from formatting.
    EXPECT_EQ(payload.find(' '), std::string::npos) << "compact JSON";
    EXPECT_EQ(json["type"], "vault-transfer");
    EXPECT_TRUE(json["note"].is_null());
    EXPECT_TRUE(json["timestamp"].is_number_unsigned());
    const auto vault = yol::base64url_decode(json["vault_bytes_b64"].get<std::string>());
    ASSERT_TRUE(vault);
    // 0 and 255 are in the vault to show that bytes which are not text survive the way through
    // base64url.
    EXPECT_EQ(*vault, (std::vector<std::uint8_t>{123, 34, 0, 255}));
    // The sender is the own identity, created and saved on the way.
    EXPECT_TRUE(std::filesystem::exists(h.peers.path));
    EXPECT_EQ(env.relay.clients().size(), 1u);
}

TEST(RelayCommands, SendSaysSoWhenTheVaultLeftButItsRecordCouldNotBeSaved) {
    RelayEnv env;
    AppHarness h;
    const auto peer_key = add_peer(h);
    env.relay.reply_with(rl::DeliverResult{id_bytes(0xa0)});
    ASSERT_TRUE(h.run("sent_list").ok);  // the record is loaded (empty) before its file is taken
    // A folder with content now stands where the record file belongs, so saving the record fails
    // while the delivery does not.
    std::filesystem::create_directories(h.app->data_dir() / "sent.json" / "in-the-way");

    const auto r = h.run("relay_send_to_peer", send_args(yol::hex_encode(peer_key), {1, 2}));
    EXPECT_FALSE(r.ok);
    // The record is written after the deposit. The text begins with "sent, but" so that the caller
    // does not take the failure for an undelivered vault and send it a second time.
    EXPECT_EQ(r.error.rfind("sent, but the record of sent vaults could not be saved: ", 0), 0u) << show(r);
    EXPECT_TRUE(std::holds_alternative<rl::Deliver>(only_request(env.relay))) << "the vault was deposited";
}

TEST(RelayCommands, SendRefusalsBeforeAnyConnection) {
    RelayEnv env;
    AppHarness h;
    // 31 bytes decode without error but are no valid key length, unlike "AAAA=" below, which does
    // not decode at all.
    const auto short_key = add_peer(h, yol::base64url_encode(std::vector<std::uint8_t>(31, 7)));
    (void)short_key;
    // The entry's id is read from the store by position, so the order of the two add_peer calls
    // matters: the short key is peer 0, the undecodable one peer 1.
    const std::string short_id = h.peers.store.with([](yol::stores::PeerStore& s) { return s.peers[0].id; }).value();
    const auto bad_b64 = add_peer(h, "AAAA=");
    const std::string bad_id = h.peers.store.with([](yol::stores::PeerStore& s) { return s.peers[1].id; }).value();
    (void)bad_b64;

    const struct {
        std::string peer;
        std::string error_prefix;
    } cases[] = {
        {std::string(64, 'a'), "unknown peer: " + std::string(64, 'a')},
        {short_id, "peer static_pk wrong length: 31"},
        {bad_id, "bad peer static_pk: "},
    };
    for (const auto& c : cases) {
        const auto r = h.run("relay_send_to_peer", send_args(c.peer, {1}));
        ASSERT_FALSE(r.ok) << c.peer;
        EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << r.error;
    }
    // Checked after all three cases: the peer and its key are examined before a connection is
    // opened.
    EXPECT_EQ(env.relay.accepted(), 0u);
}

TEST(RelayCommands, RelayRefusalIsPrefixedWithTheStep) {
    RelayEnv env;
    AppHarness h;
    const auto peer_key = add_peer(h);
    env.relay.reply_with(rl::Error{"mailbox-full", "no room"});
    const auto r = h.run("relay_send_to_peer", send_args(yol::hex_encode(peer_key), {1, 2}));
    // The parts from left to right are the step that failed, the mark of an answer from the relay
    // itself, its error code and its text.
    EXPECT_EQ(r.error, "relay deliver: relay: mailbox-full: no room");
}

TEST(RelayCommands, FetchListsEveryEnvelopeInOrderWithLossyText) {
    RelayEnv env;
    AppHarness h;
    const auto from = yol::test::random_key_pair().public_key;
    rl::FetchResult result;
    // 0xff cannot occur in UTF-8. It stands between two letters to show that only the bad byte is
    // replaced and the text around it is kept.
    result.envelopes.push_back({id_bytes(1), rl::Bytes(from.begin(), from.end()), rl::Bytes{'a', 0xff, 'b'}, 42});
    const std::string chat = R"({"msg_id":"x","text":"t","timestamp":1,"type":"chat-v1"})";
    result.envelopes.push_back({id_bytes(2), rl::Bytes(from.begin(), from.end()), rl::Bytes(chat.begin(), chat.end()), 43});
    env.relay.reply_with(result);

    const auto r = h.run("relay_fetch_inbox");
    ASSERT_TRUE(r.ok) << show(r);
    ASSERT_EQ(r.value.size(), 2u);
    const auto& first = r.value[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    // Compared as a list, so the order of the fields is part of the answer's form.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "from_hex", "payload", "created_at"}));
    EXPECT_EQ(first["id"], "0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(first["from_hex"], yol::hex_encode(from));
    // The literal is split before "b" because b is a hex digit: written together, the escape would
    // read on and take it in as part of the number.
    EXPECT_EQ(first["payload"], "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(first["created_at"], 42);
    EXPECT_EQ(r.value[1]["payload"], chat);

    const auto request = only_request(env.relay);
    ASSERT_TRUE(std::holds_alternative<rl::Fetch>(request));
    // The command takes no arguments, so the limit of 50 is its own choice.
    EXPECT_EQ(std::get<rl::Fetch>(request).limit, 50u);
}

TEST(RelayCommands, AckSendsIdsInOrderAndAnEmptyListStillGoesOut) {
    {
        // Each part has its own relay, because only_request expects exactly one request in the
        // relay's whole life.
        RelayEnv env;
        AppHarness h;
        env.relay.reply_with(rl::AckResult{2});
        const auto r = h.run("relay_ack_envelopes",
                             {{"idsHex", {"0102030405060708090A0B0C0D0E0F10", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"}}});
        ASSERT_TRUE(r.ok) << show(r);
        EXPECT_EQ(r.value, 2);
        const auto request = only_request(env.relay);
        ASSERT_TRUE(std::holds_alternative<rl::Ack>(request));
        // The first id was given in upper case and arrives as the same bytes as id_bytes(1). The
        // order of the list is kept.
        EXPECT_EQ(std::get<rl::Ack>(request).ids, (std::vector<rl::Bytes>{id_bytes(1), id_bytes(0xa0)}));
    }
    {
        RelayEnv env;
        AppHarness h;
        env.relay.reply_with(rl::AckResult{0});
        const auto r = h.run("relay_ack_envelopes", {{"idsHex", ordered_json::array()}});
        ASSERT_TRUE(r.ok) << show(r);
        // An empty list is not answered locally: the relay still gets an Ack, one without ids.
        const auto request = only_request(env.relay);
        ASSERT_TRUE(std::holds_alternative<rl::Ack>(request));
        EXPECT_TRUE(std::get<rl::Ack>(request).ids.empty());
    }
}

TEST(RelayCommands, AckRefusesMalformedIdsBeforeSending) {
    RelayEnv env;
    AppHarness h;
    // Thirty digits are 15 bytes, so "+f" after them is byte 15, counted from 0. A number parser
    // might read "+f" as 15; here both characters must be hex digits.
    const struct {
        std::string id;
        std::string error;
    } cases[] = {
        {std::string(31, 'a'), "envelope id hex wrong length: 31"},
        {"zz" + std::string(30, '0'), "hex id byte 0: invalid digit found in string"},
        {std::string(30, '0') + "+f", "hex id byte 15: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        // A well-formed id comes first, so this also shows that one bad id stops the whole list
        // and the good one is not sent alone.
        const auto r = h.run("relay_ack_envelopes", {{"idsHex", {std::string(32, '0'), c.id}}});
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(env.relay.accepted(), 0u);
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    // How many marks appear depends on where a sequence breaks. E2 82 is a correct beginning cut
    // short, so it gives one. ED may not be followed by A0, so ED, A0 and 80 each count alone and
    // give three. In E2 28 A1 the 28 is an ordinary "(" and is kept between two marks.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                          // valid 4-byte
        {"a\xE2\x82", "a\xEF\xBF\xBD"},                                     // truncated: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // surrogate: three
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                           // overlong
        {"\xE2\x28\xA1", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(yol::utf8_lossy(c.in), c.out);
}

}  // namespace

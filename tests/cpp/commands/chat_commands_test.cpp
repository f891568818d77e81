/*
 * Runs the chat commands through an AppHarness and checks both sides of each: what the app stored
 * and answered, and what a scripted relay received. A test scripts the relay, runs a command,
 * decodes the recorded requests in order of arrival and then reads the history back. Where a relay
 * is used, the request log covers the whole test, so after a second sync the indexes go on from
 * the first. The unread counters need no relay and work on messages put straight into the chat
 * store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/relay_fixture.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/wire.hpp"

namespace {

using nlohmann::ordered_json;
using yol::test::add_peer;
using yol::test::AppHarness;
using yol::test::id_bytes;
using yol::test::RelayEnv;
using yol::test::ScopedEnv;
using yol::test::show;
namespace rl = yol::relay;
using yol::stores::ChatDirection;
using yol::stores::ChatStatus;

rl::Bytes bytes_of(const std::string& s) { return rl::Bytes(s.begin(), s.end()); }
rl::Bytes bytes_of(const yol::Key32& k) { return rl::Bytes(k.begin(), k.end()); }

// Decodes each request the relay has recorded so far, in order. One that does not decode is
// reported as a non-fatal failure and left out, which shifts the later indexes, so callers assert
// the size before they index.
std::vector<rl::RelayMessage> decoded_requests(const yol::test::FakeRelay& relay) {
    std::vector<rl::RelayMessage> out;
    for (const auto& raw : relay.requests()) {
        auto m = rl::decode_relay_message(raw);
        EXPECT_TRUE(m) << m.error();
        if (m) out.push_back(*m);
    }
    return out;
}

// A mailbox that answers Fetch with `mailbox` and Ack with its count; `lose_acks` closes the
// connection instead, as if the acknowledgement never arrived.
void serve_mailbox(yol::test::FakeRelay& relay, rl::FetchResult mailbox, bool lose_acks = false) {
    // Both values are captured by copy because the relay keeps the script and calls it after this
    // function has returned; references to the parameters would dangle.
    relay.script([mailbox, lose_acks](const rl::Bytes& raw) -> std::optional<rl::Bytes> {
        auto m = rl::decode_relay_message(raw);
        if (!m) return std::nullopt;
        // The same envelopes go out on every Fetch, even after an Ack. That is how a test can have
        // one message delivered twice.
        if (std::holds_alternative<rl::Fetch>(*m)) return rl::encode_relay_message(mailbox);
        // With lose_acks set this condition is false, and since an Ack matches neither of the
        // branches below, control reaches the final nullopt.
        if (const auto* ack = std::get_if<rl::Ack>(&*m); ack && !lose_acks)
            return rl::encode_relay_message(rl::AckResult{static_cast<std::uint32_t>(ack->ids.size())});
        // Receipts travel as Deliver requests too, so a sync that stores something needs this
        // answer to complete its last step.
        if (std::holds_alternative<rl::Deliver>(*m)) return rl::encode_relay_message(rl::DeliverResult{id_bytes(0x77)});
        if (const auto* list = std::get_if<rl::AcceptSenders>(&*m))
            return rl::encode_relay_message(rl::AcceptSendersResult{static_cast<std::uint32_t>(list->senders.size())});
        return std::nullopt;
    });
}

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a failed
// command the caller still gets r.value, so a second failure may follow the first.
ordered_json history(AppHarness& h, const std::string& peer) {
    const auto r = h.run("chat_get_history", {{"peerId", peer}});
    EXPECT_TRUE(r.ok) << show(r);
    return r.value;
}

// Follows one message through the three places it appears in: the id returned to the page, the
// envelope given to the relay and the history entry. All three must carry the same id, and the
// history must carry the timestamp that was sent.
TEST(ChatCommands, SendStoresTheMessageAndDepositsAChatPayload) {
    RelayEnv env;
    AppHarness h;
    const auto peer_key = add_peer(h);
    const std::string peer = yol::hex_encode(peer_key);
    env.relay.reply_with(rl::DeliverResult{id_bytes(1)});

    const std::string record = R"({"v":1,"nonce":"n","ct":"c"})";
    const auto r = h.run("chat_send", {{"peerId", peer}, {"text", record}});
    ASSERT_TRUE(r.ok) << show(r);
    const std::string id = r.value.get<std::string>();
    ASSERT_EQ(id.size(), 24u);
    // Together with the length this pins the id to 24 lower-case hex digits, which is 12 bytes.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    const auto requests = decoded_requests(env.relay);
    ASSERT_EQ(requests.size(), 1u);
    const auto* deliver = std::get_if<rl::Deliver>(&requests[0]);
    ASSERT_NE(deliver, nullptr);
    EXPECT_EQ(deliver->to, bytes_of(peer_key));
    const std::string payload(deliver->envelope.begin(), deliver->envelope.end());
    const auto json = ordered_json::parse(payload);
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    // ordered_json keeps keys in the order it parsed them, so this checks the order on the wire
    // and not just which keys exist.
    EXPECT_EQ(keys, (std::vector<std::string>{"msg_id", "text", "timestamp", "type"}));
    // dump() without an indent writes no white space, so parsing and dumping gives back the same
    // text only if the payload had none.
    EXPECT_EQ(payload, json.dump()) << "compact";
    EXPECT_EQ(json["msg_id"], id);
    EXPECT_EQ(json["text"], record);
    EXPECT_EQ(json["type"], "chat-v1");

    const auto hist = history(h, peer);
    ASSERT_EQ(hist.size(), 1u);
    // Comparing dumps fixes the order of the fields as well as their values. The timestamp is
    // taken from the envelope, because it is not known in advance.
    EXPECT_EQ(hist[0].dump(), ordered_json({{"id", id}, {"direction", "outgoing"}, {"text", record},
                                             {"timestamp", json["timestamp"]}, {"status", "sent"}})
                                  .dump());
    // What the history shows is what the file holds.
    auto reloaded = yol::stores::ChatStore::load(h.chats.path);
    ASSERT_TRUE(reloaded);
    // Loading from the path bypasses the harness's store in memory, so this shows that the final
    // status reached the file as well.
    EXPECT_EQ(reloaded->conversations.at(peer).at(0).status, ChatStatus::Sent);
}

// Tells two kinds of failure apart: a send refused up front leaves no history and no connection,
// while one that fails at the relay keeps the message as "failed".
TEST(ChatCommands, SendFailuresKeepTheMessageWithTheRightStatus) {
    // Not paired, or a short stored key: refused before anything is stored or contacted (a
    // message kept would sit at "sending" for ever).
    {
        RelayEnv env;
        AppHarness h;
        // Has the length and digits of a real peer id, so what is refused here is an unpaired peer
        // and not a malformed argument.
        const std::string stranger(64, 'c');
        const auto r = h.run("chat_send", {{"peerId", stranger}, {"text", "hi"}});
        EXPECT_EQ(r.error, "unknown peer: " + stranger);
        EXPECT_TRUE(history(h, stranger).empty());
        EXPECT_FALSE(std::filesystem::exists(h.chats.path));
        EXPECT_EQ(env.relay.accepted(), 0u);
    }
    {
        RelayEnv env;
        AppHarness h;
        // 31 bytes, one short of a key. The peer is in the store, so the lookup succeeds and the
        // length check has to stop the send.
        add_peer(h, yol::base64url_encode(std::vector<std::uint8_t>(31, 7)));
        const std::string id = h.peers.store.with([](yol::stores::PeerStore& s) { return s.peers[0].id; }).value();
        EXPECT_EQ(h.run("chat_send", {{"peerId", id}, {"text", "hi"}}).error, "peer static_pk not 32 bytes");
        EXPECT_TRUE(history(h, id).empty());
        EXPECT_EQ(env.relay.accepted(), 0u);
    }
    // The relay refuses the connection: "failed" and an io error.
    {
        AppHarness h;
        const std::string peer = yol::hex_encode(add_peer(h));
        // No RelayEnv here, so the address is set by hand: loopback port 1, where no relay is
        // expected to listen. The 64 digits make a well-formed 32-byte key, which lets the send
        // get as far as connecting. The three objects need names, since temporaries would be
        // destroyed before the command runs.
        ScopedEnv host{"YOL_RELAY_HOST", std::string("127.0.0.1")};
        ScopedEnv port{"YOL_RELAY_PORT", std::string("1")};
        ScopedEnv key{"YOL_RELAY_STATIC_PK_HEX", std::string(64, '1')};
        const auto r = h.run("chat_send", {{"peerId", peer}, {"text", "hi"}});
        // rfind with position 0 tests for a prefix. The rest of the text comes from the system and
        // may differ between machines.
        EXPECT_EQ(r.error.rfind("relay deliver: io: ", 0), 0u) << r.error;
        EXPECT_EQ(history(h, peer)[0]["status"], "failed");
    }
}

// One sync over a mixed mailbox. It checks what is stored, what is acknowledged, and what the
// sender is told, since the three sets differ: five envelopes are acknowledged, three are stored
// and two are named in the receipt.
TEST(ChatCommands, FetchDrainsTheMailboxStoringChatAndVaultsAlike) {
    RelayEnv env;
    AppHarness h;
    const auto bea = add_peer(h);
    const std::string bea_id = yol::hex_encode(bea);
    const auto stranger = yol::test::random_key_pair().public_key;

    const std::string chat = R"({"msg_id":"m1","text":"rec","timestamp":1700000000000,"type":"chat-v1"})";
    const std::string vault = R"({"filename":"v","note":null,"timestamp":1,"type":"vault-transfer","vault_bytes_b64":"e30"})";
    // Has no msg_id, a number for text and a fractional timestamp. It is stored all the same, each
    // bad field replaced: a fresh 24-digit id, an empty text and the receiver's clock.
    const std::string odd = R"({"text":7,"timestamp":1.5,"type":"chat-v1"})";
    rl::FetchResult box;
    // The ids step by 0x10 so that the order of acknowledgement below can be read off: discarded
    // envelopes first (0x30, 0x50), then the vault (0x20), then the chats (0x10, 0x40). The
    // stranger's envelope reuses the paired peer's chat payload, so only the sender differs.
    box.envelopes = {
        {id_bytes(0x10), bytes_of(bea), bytes_of(chat), 1},
        {id_bytes(0x20), bytes_of(bea), bytes_of(vault), 2},
        {id_bytes(0x30), bytes_of(stranger), bytes_of(chat), 3},
        {id_bytes(0x40), bytes_of(bea), bytes_of(odd), 4},
        {id_bytes(0x50), bytes_of(bea), bytes_of("not json"), 5},
    };
    serve_mailbox(env.relay, box);

    // Taken before the command, so a timestamp set by the receiver cannot be earlier than this.
    const std::uint64_t before = yol::now_millis();
    const auto r = h.run("chat_fetch_relay_messages");
    ASSERT_TRUE(r.ok) << show(r);
    // Counts the two stored chat messages, "m1" and the odd one. The vault goes to the inbox and
    // does not add to the number.
    EXPECT_EQ(r.value, 2);

    const auto requests = decoded_requests(env.relay);
    ASSERT_EQ(requests.size(), 4u);
    // First the relay learns which senders this mailbox accepts in full: the paired peer.
    EXPECT_EQ(std::get<rl::AcceptSenders>(requests[0]).senders, std::vector<rl::Bytes>{bytes_of(bea)});
    EXPECT_EQ(std::get<rl::Fetch>(requests[1]).limit, 100u);
    // Junk and the stranger's chat are discarded, the vault is in the local inbox, the chat
    // is stored: everything leaves the relay, so nothing ahead of a chat message blocks it.
    EXPECT_EQ(std::get<rl::Ack>(requests[2]).ids,
              (std::vector<rl::Bytes>{id_bytes(0x30), id_bytes(0x50), id_bytes(0x20), id_bytes(0x10), id_bytes(0x40)}));
    // Then the peer hears what is stored of its: the vault and the message whose id it chose.
    const auto& receipt = std::get<rl::Deliver>(requests[3]);
    // The odd message is missing from the receipt, as its sender gave it no id to recognise. The
    // vault's size is that of the decoded bytes: three base64 characters carry 18 bits, which is
    // two whole bytes.
    EXPECT_EQ(receipt.to, bytes_of(bea));
    EXPECT_EQ(std::string(receipt.envelope.begin(), receipt.envelope.end()),
              R"({"chats":["m1"],"type":"receipt-v1","vaults":[{"filename":"v","size":2,"timestamp":1}]})");
    const auto inbox = h.run("inbox_list");
    ASSERT_EQ(inbox.value["items"].size(), 1u) << show(inbox);
    EXPECT_EQ(inbox.value["items"][0]["filename"], "v");

    const auto hist = history(h, bea_id);
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_EQ(hist[0].dump(), ordered_json({{"id", "m1"}, {"direction", "incoming"}, {"text", "rec"},
                                             {"timestamp", 1700000000000ull}, {"status", "delivered"}})
                                  .dump());
    EXPECT_EQ(hist[1]["id"].get<std::string>().size(), 24u) << "a fresh id";
    EXPECT_EQ(hist[1]["text"], "");
    EXPECT_GE(hist[1]["timestamp"].get<std::uint64_t>(), before) << "receiver's clock";
    EXPECT_EQ(history(h, yol::hex_encode(stranger)).size(), 0u);
}

TEST(ChatCommands, AMessageFetchedAgainAfterALostAckIsStoredOnce) {
    RelayEnv env;
    AppHarness h;
    const auto bea = add_peer(h);
    const std::string chat = R"({"msg_id":"m1","text":"rec","timestamp":5,"type":"chat-v1"})";
    rl::FetchResult box;
    box.envelopes = {{id_bytes(0x10), bytes_of(bea), bytes_of(chat), 1}};
    serve_mailbox(env.relay, box, /*lose_acks=*/true);

    // The lost acknowledgement does not fail the sync: the message was stored, so it is counted.
    EXPECT_EQ(h.run("chat_fetch_relay_messages").value, 1);
    // Replaces only the script. The mailbox, the app's stores and the relay's request log carry
    // over to the second sync.
    serve_mailbox(env.relay, box);
    const auto again = h.run("chat_fetch_relay_messages");
    ASSERT_TRUE(again.ok) << show(again);
    EXPECT_EQ(again.value, 0);
    EXPECT_EQ(history(h, yol::hex_encode(bea)).size(), 1u);
    // Still acknowledged, so the relay lets go of it, and receipted again (the first receipt
    // may have been lost with the acknowledgement).
    // The list of senders went with the first sync only: it has not changed since.
    const auto requests = decoded_requests(env.relay);
    // Four requests from the first sync (AcceptSenders, Fetch, Ack, Deliver) and three from the
    // second, so the second Fetch is at index 4, its Ack at 5 and its receipt at 6.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_TRUE(std::holds_alternative<rl::AcceptSenders>(requests[0]));
    EXPECT_EQ(std::get<rl::Ack>(requests[5]).ids, std::vector<rl::Bytes>{id_bytes(0x10)});
    EXPECT_TRUE(std::holds_alternative<rl::Deliver>(requests[6]));
}

TEST(ChatCommands, EmptyMailboxAndRelayErrors) {
    RelayEnv env;
    AppHarness h;
    serve_mailbox(env.relay, rl::FetchResult{});
    const auto r = h.run("chat_fetch_relay_messages");
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.value, 0);
    // The single request is the Fetch. No peer was added, so there is no list of senders to
    // announce, and an empty mailbox leaves nothing to acknowledge.
    EXPECT_EQ(decoded_requests(env.relay).size(), 1u) << "no acknowledgement";

    env.relay.reply_with(rl::Error{"internal", "disk"});
    // The text is built up in layers: the step that failed, then "relay" for an answer from the
    // relay as opposed to "io", then the code and message of the Error.
    EXPECT_EQ(h.run("chat_fetch_relay_messages").error, "relay fetch: relay: internal: disk");
}

TEST(ChatCommands, UnreadCountsAndMarkRead) {
    AppHarness h;
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    // Holds the raw status text in place of a ChatStatus, so the message can be kept although its
    // status has no enum value.
    yol::stores::Tolerant<ChatStatus> odd;  // a status this version does not know
    odd.unknown = "whatever";
    (void)h.chats.store.with([&](yol::stores::ChatStore& s) {
        s.append(a, {"1", ChatDirection::Incoming, "x", 1, ChatStatus::Delivered});
        s.append(a, {"2", ChatDirection::Incoming, "x", 2, ChatStatus::Delivered});
        s.append(a, {"3", ChatDirection::Outgoing, "x", 3, ChatStatus::Sent});
        s.append(a, {"4", ChatDirection::Incoming, "x", 4, odd});
        s.append(b, {"5", ChatDirection::Incoming, "x", 5, ChatStatus::Read});
        s.append(b, {"6", ChatDirection::Outgoing, "x", 6, ChatStatus::Failed});
    });
    auto counts = h.run("chat_unread_counts");
    ASSERT_TRUE(counts.ok) << show(counts);
    // For a, messages 1, 2 and 4 count: incoming and not marked read, with the unknown status
    // taken as unread. Message 3 is outgoing. For b nothing counts, yet the peer is still listed
    // with 0.
    EXPECT_EQ(counts.value, ordered_json({{a, 3}, {b, 0}}));

    ASSERT_TRUE(h.run("chat_mark_read", {{"peerId", a}}).ok);
    EXPECT_EQ(h.run("chat_unread_counts").value, ordered_json({{a, 0}, {b, 0}}));
    const auto hist = history(h, a);
    EXPECT_EQ(hist[2]["status"], "sent") << "outgoing untouched";
    // This is the message with the unknown status: marking as read overwrites it, or the counter
    // could not drop to 0.
    EXPECT_EQ(hist[3]["status"], "read");

    // A peer without history: nothing changes, but the file is written.
    std::filesystem::remove(h.chats.path);
    const auto r = h.run("chat_mark_read", {{"peerId", c}});
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_TRUE(r.value.is_null());
    // The file was removed just before, so its presence shows that this command wrote it.
    EXPECT_TRUE(std::filesystem::exists(h.chats.path));
    EXPECT_EQ(history(h, c), ordered_json::array());
}

}  // namespace

// Two data directories, paired through yol-cli, exchange a vault and chat messages through a
// real yol-relay process.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

#ifdef YOL_RELAY_PATH

namespace {

using yol::test::cli;
using yol::test::read_event;
using yol::test::read_line;
using yol::test::RelayProcess;
using yol::test::run;
using yol::test::run_to_end;
using yol::test::TempDir;
using Json = nlohmann::json;

TEST(YolCliRelay, PairedDevicesExchangeAVaultAndChatThroughTheRelay) {
    TempDir dir;
    const auto made = run_to_end({YOL_RELAY_PATH, "keygen", "--key", (dir / "relay.key").string()});
    ASSERT_EQ(made.code, 0);
    RelayProcess relay(dir.path(), {});
    const std::string env = yol::test::kCliEnv + " YOL_RELAY_HOST=127.0.0.1 YOL_RELAY_PORT=" +
                            std::to_string(relay.endpoint().port()) +
                            " YOL_RELAY_STATIC_PK_HEX=" + made.out.substr(0, 64);
    const auto a = dir / "a", b = dir / "b";
    auto on = [&](const std::filesystem::path& who, const std::string& command, const Json& args = Json::object()) {
        const std::string out = run(dir, cli(who, command, args, env));
        return yol::test::answer_of(out);
    };

    FILE* shower = ::popen(cli(a, "pairing_show_qr", {{"name", "Alice"}, {"device", "laptop"}}, env).c_str(), "r");
    ASSERT_NE(shower, nullptr);
    const Json card = Json::parse(read_line(shower));
    ASSERT_TRUE(card.contains("qr_text")) << card.dump();
    on(b, "pairing_accept_invite", {{"qrText", card["qr_text"]}, {"ownName", "Bob"}, {"ownDevice", "phone"}});
    EXPECT_EQ(read_event(shower, "pairing://complete")["payload"]["status"], "ok");
    ::pclose(shower);
    const std::string a_id = card["own_public_hex"];
    const std::string b_id = on(b, "pairing_own_public_hex");

    // A vault through the relay, listed in B's inbox beside nothing else.
    const std::string vault = R"({"v":2,"ciphertext":"..."})";
    on(a, "relay_send_to_peer", {{"peerId", b_id}, {"vaultBytes", Json(std::vector<unsigned char>(vault.begin(), vault.end()))},
                                  {"filename", "vault-1.vault.json"}, {"note", nullptr}});
    // Chat both ways; the chat fetch drains the mailbox, so the vault moves to B's local inbox.
    const std::string sent_id = on(a, "chat_send", {{"peerId", b_id}, {"text", "cipher-1"}});
    EXPECT_EQ(on(b, "chat_fetch_relay_messages"), 1);
    EXPECT_EQ(on(b, "chat_unread_counts"), Json({{a_id, 1}}));
    const Json hist = on(b, "chat_get_history", {{"peerId", a_id}});
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(hist[0]["id"], sent_id);
    EXPECT_EQ(hist[0]["text"], "cipher-1");
    on(b, "chat_mark_read", {{"peerId", a_id}});
    EXPECT_EQ(on(b, "chat_unread_counts"), Json({{a_id, 0}}));
    // Bob's phrase does not open it: his word reaches Alice after his receipt for it.
    EXPECT_EQ(on(b, "chat_report_unreadable", {{"peerId", a_id}, {"msgIds", {sent_id, sent_id, "not-stored"}}}), 1);
    // Kept with the message on disk (each command here is a new process): a right phrase entered
    // after a restart still owes Alice a "readable".
    EXPECT_EQ(on(b, "chat_get_history", {{"peerId", a_id}})[0]["reported_unreadable"], true);

    on(b, "chat_send", {{"peerId", a_id}, {"text", "cipher-2"}});
    EXPECT_EQ(on(a, "chat_fetch_relay_messages"), 1);
    const Json a_hist = on(a, "chat_get_history", {{"peerId", b_id}});
    ASSERT_EQ(a_hist.size(), 2u);
    EXPECT_EQ(a_hist[0]["status"], "unreadable") << "Bob's receipt and report came with his message";
    EXPECT_EQ(a_hist[1]["text"], "cipher-2");
    // Alice's receipt for cipher-2 waits in Bob's mailbox until his next poll.
    EXPECT_EQ(on(b, "chat_fetch_relay_messages"), 0);
    EXPECT_EQ(on(b, "chat_get_history", {{"peerId", a_id}})[1]["status"], "delivered");

    // Bob's right phrase opens it after all: his word moves Alice's mark back to delivered.
    EXPECT_EQ(on(b, "chat_report_readable", {{"peerId", a_id}, {"msgIds", {sent_id, "not-stored"}}}), 1);
    EXPECT_EQ(on(a, "chat_fetch_relay_messages"), 0);
    EXPECT_EQ(on(a, "chat_get_history", {{"peerId", b_id}})[0]["status"], "delivered");
    EXPECT_FALSE(on(b, "chat_get_history", {{"peerId", a_id}})[0].contains("reported_unreadable")) << "the mark is cleared";
    // Only an unreadable mark moves: a "readable" word for a delivered message changes nothing.
    on(b, "chat_report_readable", {{"peerId", a_id}, {"msgIds", {sent_id}}});
    on(a, "chat_fetch_relay_messages");
    EXPECT_EQ(on(a, "chat_get_history", {{"peerId", b_id}})[0]["status"], "delivered");

    const Json items = on(b, "inbox_list")["items"];
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0]["from_hex"], a_id);
    EXPECT_EQ(items[0]["filename"], "vault-1.vault.json");
    EXPECT_EQ(items[0]["opened"], false);
    EXPECT_EQ(on(b, "inbox_read", {{"id", items[0]["id"]}})["vault_text"], vault);
    // Reading is not opening: the item stays, and is marked opened only when the page says so.
    EXPECT_EQ(on(b, "inbox_list")["items"][0]["opened"], false);
    EXPECT_EQ(on(b, "inbox_mark_opened", {{"id", items[0]["id"]}}), nullptr);
    const Json after = on(b, "inbox_list")["items"];
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["id"], items[0]["id"]);
    EXPECT_EQ(after[0]["opened"], true);
    EXPECT_EQ(on(b, "relay_fetch_inbox"), Json::array());

    // The mailbox commands still serve scripts: what waits on the relay, and taking it off.
    on(a, "relay_send_to_peer", {{"peerId", b_id}, {"vaultBytes", Json(std::vector<unsigned char>(vault.begin(), vault.end()))},
                                  {"filename", "vault-2.vault.json"}, {"note", nullptr}});
    const Json inbox = on(b, "relay_fetch_inbox");
    ASSERT_EQ(inbox.size(), 1u) << inbox.dump();
    EXPECT_EQ(inbox[0]["from_hex"], a_id);
    const Json payload = Json::parse(inbox[0]["payload"].get<std::string>());
    EXPECT_EQ(payload["type"], "vault-transfer");
    EXPECT_EQ(payload["filename"], "vault-2.vault.json");
    EXPECT_EQ(on(b, "relay_ack_envelopes", {{"idsHex", {inbox[0]["id"]}}}), 1);
    EXPECT_EQ(on(b, "relay_fetch_inbox"), Json::array());
}

}  // namespace

#endif

// The local inbox between two paired data directories through a real yol-relay process:
// junk and large vaults never hold chat back, a crash between storing and acknowledging loses
// and repeats nothing, a vault far larger than one relay envelope arrives byte for byte, and
// the receiver's receipts move the sender's vaults and messages on.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "support/cli_devices.hpp"
#include "support/fake_relay.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/client.hpp"

#ifdef YOL_RELAY_PATH

namespace {

using yol::test::cli;
using yol::test::run_to_end;
using Json = nlohmann::json;

// A vault-like text of `size` bytes (what the page makes is JSON with base64 inside).
std::string vault_text(std::size_t size) {
    std::vector<std::uint8_t> raw(size * 3 / 4);
    randombytes_buf(raw.data(), raw.size());
    std::string v = R"({"v":2,"ct":")" + yol::base64url_encode(raw);
    v.resize(size - 2, 'A');
    return v + "\"}";
}

// Room for a thousand junk envelopes from one address and one sender key, also in a mailbox
// whose owner has not connected yet or lists only its paired device.
struct TwoDevices : yol::test::CliDevices {
    TwoDevices()
        : CliDevices({"--max-mailbox-envelopes", "2000", "--address-delivery-burst", "2000", "--address-connection-burst",
                      "2000", "--max-sender-share-percent", "100", "--max-stranger-share-percent", "100",
                      "--unclaimed-share-percent", "100"}) {}

    void send_vault(const std::string& vault, const std::string& filename) {
        on_file(a, "relay_send_to_peer",
                {{"peerId", b_id}, {"vaultBytes", yol::test::byte_array(vault)}, {"filename", filename}, {"note", nullptr}});
    }
};

TEST(YolCliInbox, JunkAndALargeVaultAheadOfAChatMessageDoNotHoldItBack) {
    TwoDevices d;
    {
        // 1,000 envelopes of junk from a device nobody paired with.
        asio::io_context io;
        yol::Key32 relay_key{}, to{};
        ASSERT_FALSE(yol::hex_decode_into(d.relay_pk_hex, relay_key));
        ASSERT_FALSE(yol::hex_decode_into(d.b_id, to));
        yol::relay::RelayClient stranger(io.get_executor(), d.relay.endpoint(), yol::test::random_key_pair(), relay_key);
        int delivered = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 1000; ++i) {
                const std::string junk = i % 2 ? "junk " + std::to_string(i) : R"({"type":"spam-v1"})";
                auto r = co_await stranger.deliver(to, yol::relay::Bytes(junk.begin(), junk.end()));
                if (r) ++delivered;
            }
        }, asio::detached);
        io.run();
        ASSERT_EQ(delivered, 1000);
    }
    const std::string vault = vault_text(60'000);
    d.send_vault(vault, "big.vault.json");
    const std::string sent_id = d.on(d.a, "chat_send", {{"peerId", d.b_id}, {"text", "cipher-1"}});

    const Json counts = d.on(d.b, "inbox_sync");
    EXPECT_EQ(counts["chats"], 1) << counts.dump();
    const Json hist = d.on(d.b, "chat_get_history", {{"peerId", d.a_id}});
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(hist[0]["id"], sent_id);
    EXPECT_EQ(d.on(d.b, "relay_fetch_inbox"), Json::array()) << "the mailbox is empty";

    const Json list = d.on(d.b, "inbox_list");
    ASSERT_EQ(list["items"].size(), 1u) << list.dump();
    const Json& item = list["items"][0];
    EXPECT_EQ(item["paired"], true);
    EXPECT_EQ(item["sender_name"], "Alice");
    EXPECT_EQ(item["sender_device"], "laptop");
    EXPECT_EQ(item["filename"], "big.vault.json");
    EXPECT_EQ(item["size"], 60'000);
    EXPECT_EQ(item["arrival"], "relay");
    EXPECT_EQ(item["state"], "complete");
    EXPECT_EQ(list["dropped_unknown"], 0);
    EXPECT_EQ(d.on(d.b, "inbox_read", {{"id", item["id"]}})["vault_text"], vault);

    d.on(d.b, "inbox_remove", {{"id", item["id"]}});
    EXPECT_EQ(d.on(d.b, "inbox_list")["items"], Json::array());
    const auto again = run_to_end({"/bin/sh", "-c", cli(d.b, "inbox_remove", {{"id", item["id"]}}, d.env) + " 2>&1"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "no inbox item: " + item["id"].get<std::string>() + "\n");
}

TEST(YolCliInbox, AVaultOfTheLargestLockedMessageArrivesByteForByte) {
    TwoDevices d;
    // A 256 KiB message in a vault: its ciphertext in base64 makes about 350 KB of text.
    const std::string vault = vault_text(350'000);
    d.send_vault(vault, "large.vault.json");
    const Json counts = d.on(d.b, "inbox_sync");
    EXPECT_EQ(counts["vaults"], 1) << counts.dump();
    EXPECT_GT(counts["parts"], 0) << "it travelled in pieces";
    EXPECT_EQ(counts["more"], false);
    const Json list = d.on(d.b, "inbox_list");
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["size"], vault.size());
    EXPECT_EQ(d.on_stdin(d.b, "inbox_read", {{"id", list["items"][0]["id"]}})["vault_text"], vault);
    // The receipt names the whole vault, not its pieces.
    EXPECT_EQ(d.on(d.a, "inbox_sync")["receipts"], 1);
    EXPECT_EQ(d.on(d.a, "sent_list")["items"][0]["state"], "received");
}

TEST(YolCliInbox, ReceiptsMoveTheSendersVaultsAndMessagesOnOnlyOnceStored) {
    TwoDevices d;
    d.send_vault(vault_text(2'000), "first.vault.json");
    d.send_vault(vault_text(3'000), "second.vault.json");
    const std::string msg_id = d.on(d.a, "chat_send", {{"peerId", d.b_id}, {"text", "cipher-1"}});
    const auto states = [&] {
        std::vector<std::string> out;
        const Json list = d.on(d.a, "sent_list");
        for (const auto& it : list["items"]) out.push_back(it["filename"].get<std::string>() + ":" + it["state"].get<std::string>());
        return out;
    };
    const auto chat_status = [&] { return d.on(d.a, "chat_get_history", {{"peerId", d.b_id}})[0]["status"]; };

    // Nothing came back yet: the vaults wait on the relay, the message stays "sent".
    EXPECT_EQ(d.on(d.a, "inbox_sync")["receipts"], 0);
    EXPECT_EQ(states(), (std::vector<std::string>{"second.vault.json:waiting", "first.vault.json:waiting"}));
    EXPECT_EQ(chat_status(), "sent");
    const Json first = d.on(d.a, "sent_list")["items"][1];
    EXPECT_EQ(first["peer_name"], "Bob");
    EXPECT_EQ(first["peer_device"], "phone");
    EXPECT_EQ(first["way"], "relay");
    EXPECT_EQ(first["size"], 2'000);
    EXPECT_EQ(first["received_at"], 0);

    const Json counts = d.on(d.b, "inbox_sync");
    EXPECT_EQ(counts["vaults"], 2) << counts.dump();
    EXPECT_EQ(counts["receipt_error"], nullptr);
    const Json taken = d.on(d.a, "inbox_sync");
    EXPECT_EQ(taken["receipts"], 1) << "one receipt for everything of one sync: " << taken.dump();
    EXPECT_EQ(taken["discarded"], 0);
    EXPECT_EQ(states(), (std::vector<std::string>{"second.vault.json:received", "first.vault.json:received"}));
    EXPECT_GT(d.on(d.a, "sent_list")["items"][0]["received_at"], 0);
    EXPECT_EQ(chat_status(), "delivered");
    // Receipts are never answered with receipts.
    EXPECT_EQ(d.on(d.b, "inbox_sync")["fetched"], 0);
    EXPECT_EQ(d.on(d.b, "chat_get_history", {{"peerId", d.a_id}})[0]["id"], msg_id);
}

}  // namespace

#endif

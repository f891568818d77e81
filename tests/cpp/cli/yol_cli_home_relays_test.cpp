// Home relays with real yol-relay processes: peers on different relays reach each other and
// follow a move; a relay down does not stop delivery (the next home relay takes it, the receiver
// drains both), and after its back-off the first relay is used again.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_devices.hpp"
#include "support/cli_listener.hpp"
#include "support/processes.hpp"

#if defined(YOL_RELAY_PATH) && defined(YOL_CLI_PATH)

namespace {

using Json = nlohmann::json;
using yol::test::byte_array;
using yol::test::CliDevices;
using yol::test::Listener;
using yol::test::RelayProcess;

constexpr auto kBackoff = std::chrono::milliseconds(6000);

// A relay of its own: its key in `dir`, its mailbox there too.
struct OwnRelay {
    std::filesystem::path dir;
    std::string pk_hex;
    RelayProcess process;

    explicit OwnRelay(std::filesystem::path d)
        : dir((std::filesystem::create_directories(d), d)),
          pk_hex(yol::test::run_to_end({YOL_RELAY_PATH, "keygen", "--key", (dir / "relay.key").string()}).out.substr(0, 64)),
          process(dir, {}) {}
};

Json entry(std::uint16_t port, const std::string& pk_hex) {
    return {{"host", "127.0.0.1"}, {"port", port}, {"publicKeyHex", pk_hex}};
}

// Alice stays on R1; Bob moves to R2 and later to R3. Each move reaches Alice through the relay
// she reads, and her sends follow it with nothing done on her side.
TEST(YolCliHomeRelays, PeersOnDifferentRelaysReachEachOtherBothWaysAndFollowAMove) {
    CliDevices d{yol::test::RelaysInSettings{}};  // both on R1 (d.relay), by their settings
    OwnRelay r2(d.dir / "r2"), r3(d.dir / "r3");
    const std::uint16_t p1 = d.relay.endpoint().port(), p2 = r2.process.endpoint().port(), p3 = r3.process.endpoint().port();
    const std::string r1_at = "127.0.0.1:" + std::to_string(p1), r2_at = "127.0.0.1:" + std::to_string(p2);
    auto relays_of = [&](const std::filesystem::path& who) { return d.on(who, "pairing_peers_list")[0]["relays"]; };
    auto message = [&](const std::filesystem::path& who, const std::string& peer, const std::string& id) {
        for (const Json& m : d.on(who, "chat_get_history", {{"peerId", peer}}))
            if (m["id"] == id) return m;
        return Json();
    };

    ASSERT_EQ(d.on(d.b, "relay_set_settings", {{"relays", {entry(p2, r2.pk_hex)}}})["relays"].size(), 1u);
    // Sent before Alice learned it, so to R1: Bob still reads the relay he left.
    const std::string before_told = d.on(d.a, "chat_send", {{"peerId", d.b_id}, {"text", "before Alice knew"}});
    EXPECT_EQ(d.on(d.a, "inbox_sync")["relay_errors"].size(), 0u);
    ASSERT_EQ(relays_of(d.a).size(), 1u);
    EXPECT_EQ(relays_of(d.a)[0]["port"], p2) << "Alice learned Bob's move from R1";

    auto send_vault = [&](const std::filesystem::path& from, const std::string& to, const std::string& name) {
        d.on(from, "relay_send_to_peer", {{"peerId", to}, {"vaultBytes", byte_array("{\"v\":2}")}, {"filename", name},
                                          {"note", nullptr}});
        return d.on(from, "sent_list")["items"][0];  // newest first
    };
    EXPECT_EQ(send_vault(d.a, d.b_id, "to-bob.vault.json")["relay"], r2_at);
    EXPECT_EQ(send_vault(d.b, d.a_id, "to-alice.vault.json")["relay"], r1_at);
    const std::string to_bob = d.on(d.a, "chat_send", {{"peerId", d.b_id}, {"text", "from Alice on R1"}});
    const std::string to_alice = d.on(d.b, "chat_send", {{"peerId", d.a_id}, {"text", "from Bob on R2"}});

    for (const auto& who : {d.b, d.a}) {
        const Json synced = d.on(who, "inbox_sync");
        EXPECT_EQ(synced["vaults"], 1) << synced.dump();
        EXPECT_EQ(synced["chats"], who == d.b ? 2 : 1) << synced.dump();
        EXPECT_EQ(d.on(who, "inbox_list")["items"][0]["sender_name"], who == d.a ? "Bob" : "Alice");
    }
    EXPECT_EQ(message(d.b, d.a_id, to_bob)["text"], "from Alice on R1");
    EXPECT_EQ(message(d.b, d.a_id, before_told)["text"], "before Alice knew");
    EXPECT_EQ(message(d.a, d.b_id, to_alice)["text"], "from Bob on R2");
    // Receipts both ways: Alice's came with her sync above; Bob's with his next.
    EXPECT_GE(d.on(d.b, "inbox_sync")["receipts"], 1);
    for (const auto& [who, other, id] : {std::tuple{d.a, d.b_id, to_bob}, std::tuple{d.b, d.a_id, to_alice}}) {
        EXPECT_EQ(d.on(who, "sent_list")["items"][0]["state"], "received") << who;
        EXPECT_EQ(message(who, other, id)["status"], "delivered") << who;
    }

    // Bob moves to R3 and R2 dies. Alice, online, learns it by herself; her next message then
    // goes where Bob reads (to R2 it could only fail).
    Listener alice(d.a, d.env);
    ASSERT_TRUE(alice.next("listening").is_object()) << alice.seen();
    d.on(d.b, "relay_set_settings", {{"relays", {entry(p3, r3.pk_hex)}}});
    ::kill(r2.process.pid(), SIGKILL);
    r2.process.wait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (relays_of(d.a)[0]["port"] != p3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(relays_of(d.a)[0]["port"], p3) << alice.seen();
    const std::string after_move = d.on(d.a, "chat_send", {{"peerId", d.b_id}, {"text", "after the move"}});
    const Json synced = d.on(d.b, "inbox_sync");
    EXPECT_EQ(synced["chats"], 1) << synced.dump();
    EXPECT_EQ(message(d.b, d.a_id, after_move)["text"], "after the move");
}

TEST(YolCliHomeRelays, ARelayDownSendsThroughTheNextAndItIsUsedAgainAfterItsBackOff) {
    CliDevices d;  // Alice (a) and Bob (b), paired; d.relay is R1
    OwnRelay r2(d.dir / "r2");
    const std::uint16_t p1 = d.relay.endpoint().port(), p2 = r2.process.endpoint().port();
    const Json home = {{"relays", {entry(p1, d.relay_pk_hex), entry(p2, r2.pk_hex)}}};
    for (const auto& who : {d.a, d.b}) ASSERT_EQ(d.on(who, "relay_set_settings", home)["relays"].size(), 2u);
    // Each was told the other's new list (sealed, through the relay the other named when pairing);
    // Bob sends through Alice's list from now on.
    for (const auto& who : {d.a, d.b}) d.on(who, "inbox_sync");
    for (const auto& [who, other] : {std::pair{d.a, d.b_id}, std::pair{d.b, d.a_id}}) {
        const Json peers = d.on(who, "pairing_peers_list");
        ASSERT_EQ(peers.size(), 1u) << peers.dump();
        EXPECT_EQ(peers[0]["id"], other);
        EXPECT_EQ(peers[0]["relays"].size(), 2u) << peers.dump();
    }

    // Bob stays online, so his relays' back-off lasts from one command to the next; his own
    // syncs keep away (a sync that reaches R1 clears its back-off too, one that fails there
    // doubles it), those a ring would bring as well.
    Listener bob(d.b, d.env + " YOL_LISTEN_SYNC_SECS=3600 YOL_LINKS=0 YOL_RELAY_BACKOFF_MS=" +
                          std::to_string(kBackoff.count()));
    ASSERT_TRUE(bob.next("listening").is_object()) << bob.seen();

    auto send_vault = [&](const std::string& name) {
        d.on(d.b, "relay_send_to_peer", {{"peerId", d.a_id}, {"vaultBytes", byte_array("{\"v\":2}")}, {"filename", name},
                                         {"note", nullptr}});
        return d.on(d.b, "sent_list")["items"][0];  // newest first
    };
    const std::string r1_at = "127.0.0.1:" + std::to_string(p1), r2_at = "127.0.0.1:" + std::to_string(p2);

    ::kill(d.relay.pid(), SIGKILL);
    d.relay.wait();
    const auto died = std::chrono::steady_clock::now();
    EXPECT_EQ(send_vault("one.vault.json")["relay"], r2_at);
    d.on(d.b, "chat_send", {{"peerId", d.a_id}, {"text", "while R1 is down"}});
    const Json bob_relays = d.on(d.b, "relay_get_settings")["relays"];
    EXPECT_TRUE(bob_relays[0]["unreachable_since"].is_number()) << bob_relays.dump();
    EXPECT_TRUE(bob_relays[1]["unreachable_since"].is_null()) << bob_relays.dump();

    // Alice drains both home relays: R1's failure is said, R2's envelopes arrive.
    const Json synced = d.on(d.a, "inbox_sync");
    EXPECT_EQ(synced["vaults"], 1) << synced.dump();
    EXPECT_EQ(synced["chats"], 1) << synced.dump();
    ASSERT_EQ(synced["relay_errors"].size(), 1u) << synced.dump();
    EXPECT_EQ(synced["relay_errors"][0]["port"], p1);

    // R1 back (same port, key and mailbox): skipped while its back-off lasts, then first again.
    RelayProcess r1_again(d.dir.path(), {}, std::string(), "relay-again.log", r1_at);
    EXPECT_EQ(send_vault("two.vault.json")["relay"], r2_at);
    ASSERT_LT(std::chrono::steady_clock::now() - died, kBackoff) << "the machine was too slow to see the back-off";
    std::this_thread::sleep_until(died + kBackoff + std::chrono::milliseconds(500));
    EXPECT_EQ(send_vault("three.vault.json")["relay"], r1_at);
    EXPECT_TRUE(d.on(d.b, "relay_get_settings")["relays"][0]["unreachable_since"].is_null());

    const Json later = d.on(d.a, "inbox_sync");
    EXPECT_EQ(later["vaults"], 2) << later.dump();
    EXPECT_EQ(later["relay_errors"].size(), 0u) << later.dump();
    EXPECT_EQ(d.on(d.a, "inbox_list")["items"].size(), 3u);
}

}  // namespace

#endif

// Relay payloads between two paired apps through a real yol-relay: sealed with the pair key for
// a peer that reads them (the relay's files never hold the payload), plain for one that does
// not; forged announcements and receipts change nothing; an unpair notice stops sending.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "support/app_fixture.hpp"
#include "support/processes.hpp"
#include "yol/app/identity_access.hpp"
#include "yol/base/encoding.hpp"
#include "lib/relay_access.hpp"
#include "yol/delivery/announced_relays.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/identity/pair_key.hpp"
#include "yol/relay/client.hpp"

#ifdef YOL_RELAY_PATH

namespace {

namespace fs = std::filesystem;
namespace rl = yol::relay;
namespace d = yol::delivery;
using Json = nlohmann::ordered_json;
using yol::test::AppHarness;
using yol::test::show;

rl::Bytes bytes_of(const std::string& s) { return rl::Bytes(s.begin(), s.end()); }

// The command runs first, because the read after it counts on a stored key pair. The two value()
// calls unwrap the result and then the optional inside it. EXPECT is used since an ASSERT cannot
// stand in a function that returns a value.
yol::KeyPair own_key(AppHarness& h) {
    EXPECT_TRUE(h.run("pairing_own_public_hex").ok);
    return yol::app::stored_key_pair(h.peers).value().value();
}

// Two apps, Ann's and Bob's, around one relay process. The members are built in the order they are
// declared, and that order matters: the key file is made before the relay starts in its directory,
// the relay runs before its port goes into the environment, and the environment is set before the
// apps are built. Destruction runs the other way, so the apps go before the relay and the
// directory goes last.
struct Devices {
    yol::test::TempDir dir;
    std::string relay_pk_hex = [this] {
        // keygen writes the key file into the relay's directory and prints the public key; the
        // first 64 characters of the output are its hex form, without the line end.
        const auto made = yol::test::run_to_end({YOL_RELAY_PATH, "keygen", "--key", (dir / "relay.key").string()});
        EXPECT_EQ(made.code, 0);
        return made.out.substr(0, 64);
    }();
    yol::test::RelayProcess relay{dir.path(), {}};
    yol::test::ScopedEnv host{"YOL_RELAY_HOST", std::string("127.0.0.1")};
    yol::test::ScopedEnv port{"YOL_RELAY_PORT", std::to_string(relay.endpoint().port())};
    yol::test::ScopedEnv key{"YOL_RELAY_STATIC_PK_HEX", relay_pk_hex};
    AppHarness ann, bob;
    yol::KeyPair ann_kp = own_key(ann), bob_kp = own_key(bob);
    std::string ann_id = yol::hex_encode(ann_kp.public_key), bob_id = yol::hex_encode(bob_kp.public_key);

    // What each side knows of the other: its relays and flag when it told them (a newer peer).
    Devices(bool bob_knows_ann_reads_sealed, bool ann_knows_bob_reads_sealed) {
        // The first flag belongs to Bob's record of Ann and the second to Ann's record of Bob.
        // Both peers are stored directly, with no pairing exchange, so nothing has been announced
        // yet when a test begins.
        add(bob, ann_kp, "Ann", bob_knows_ann_reads_sealed);
        add(ann, bob_kp, "Bob", ann_knows_bob_reads_sealed);
    }

    yol::stores::PeerRelays this_relay() const {
        return {{{"127.0.0.1", relay.endpoint().port(), relay_pk_hex}}, true};
    }
    void add(AppHarness& h, const yol::KeyPair& peer, const std::string& name, bool told) {
        yol::stores::StoredPeer p;
        p.id = yol::hex_encode(peer.public_key);
        p.name = name;
        p.device = "laptop";
        p.static_pk = yol::base64url_encode(peer.public_key);
        p.paired_at = p.last_seen_at = "2026-01-01T00:00:00.000000000Z";
        // A peer that never told its relays has neither the list nor the time it was learned, so
        // senders fall back to the plain forms for it.
        if (told) {
            p.relays = this_relay();
            p.relays_learned_at = p.paired_at;
        }
        // The change is made in memory and then saved. Without the save, record_of would miss it,
        // as it reads the file.
        ASSERT_TRUE(h.peers.store.with([&](yol::stores::PeerStore& s) { s.upsert_peer(p); }));
        ASSERT_TRUE(yol::app::save_peer_store(h.peers));
    }

    // Deposits `content` in `to`'s mailbox as the holder of `from`.
    void deposit(const yol::KeyPair& from, const yol::Key32& to, rl::Bytes content) {
        // hex_decode_into gives a true value on failure, hence the ASSERT_FALSE.
        yol::Key32 relay_key{};
        ASSERT_FALSE(yol::hex_decode_into(relay_pk_hex, relay_key));
        // The lambda captures by reference, and its captures live in the lambda object, not in the
        // coroutine. task therefore has to outlive the coroutine, which it does because get()
        // below waits for the end.
        auto task = [&]() -> asio::awaitable<bool> {
            auto executor = co_await asio::this_coro::executor;
            // No sender is passed to deliver: the client connects with the key pair of from, and
            // that makes the envelope count as coming from it.
            rl::RelayClient client(executor, relay.endpoint(), from, relay_key);
            auto deliver = client.deliver(to, std::move(content));
            auto done = co_await std::move(deliver);
            co_return static_cast<bool>(done);
        };
        // The coroutine runs on Ann's runtime while this thread blocks in get(), so deposit must
        // not be called from that runtime's own threads.
        EXPECT_TRUE(asio::co_spawn(ann.runtime.executor(), task(), asio::use_future).get());
    }

    // What waits for `to` on the relay at `at` (key `pk_hex`), taken off it.
    std::vector<rl::FetchedEnvelope> take(const yol::KeyPair& to, asio::ip::tcp::endpoint at, const std::string& pk_hex) {
        yol::Key32 relay_key{};
        EXPECT_FALSE(yol::hex_decode_into(pk_hex, relay_key));
        auto task = [&]() -> asio::awaitable<std::vector<rl::FetchedEnvelope>> {
            auto executor = co_await asio::this_coro::executor;
            rl::RelayClient client(executor, at, to, relay_key);
            auto fetch = client.fetch(50);
            auto fetched = co_await std::move(fetch);
            // A failed fetch gives an empty list, which the polling test further down treats as
            // nothing there yet and tries again.
            if (!fetched) co_return std::vector<rl::FetchedEnvelope>{};
            std::vector<rl::EnvelopeId> ids;
            for (const auto& e : fetched->envelopes) ids.push_back(e.id);
            // Fetching leaves the envelopes on the relay; the acknowledgement takes them off, so a
            // second call does not return them again.
            if (!ids.empty()) {
                auto ack = client.ack(ids);
                (void)co_await std::move(ack);
            }
            co_return std::move(fetched->envelopes);
        };
        return asio::co_spawn(ann.runtime.executor(), task(), asio::use_future).get();
    }

    // Every byte the relay keeps, its write-ahead log included.
    std::string relay_files() const {
        // SQLite in write-ahead mode puts new rows into the log first, so a payload just deposited
        // may be missing from the main file. The log need not exist, hence the check before it is
        // read.
        std::string all;
        for (const char* name : {"relay.sqlite", "relay.sqlite-wal"})
            if (fs::exists(dir / name)) all += yol::test::read_file(dir / name);
        return all;
    }
};

// Loads the file afresh on each call, so it shows what the app has saved and not what it holds in
// memory. The peer must be in the file, since both results are dereferenced directly.
yol::stores::StoredPeer record_of(AppHarness& h, const std::string& id) {
    return *yol::stores::PeerStore::load(h.peers.path)->find_peer(id);
}

// A message that is not found comes back as JSON null. Looking up "text" or "status" in it gives
// null again, so the caller's comparison fails without a crash.
Json message_in(AppHarness& h, const std::string& peer_id, const std::string& msg_id) {
    const auto history = h.run("chat_get_history", {{"peerId", peer_id}});
    for (const auto& m : history.value)
        if (m["id"] == msg_id) return m;
    return nullptr;
}

Json vault_args(const std::string& peer_id, const std::string& filename) {
    return {{"peerId", peer_id}, {"vaultBytes", Json::array({123, 34, 118, 34, 58, 49, 125})}, {"filename", filename}};
}

TEST(SealedRelay, ChatVaultAndReceiptsTravelSealedAndAreStored) {
    Devices dev(true, true);
    const auto sent = dev.ann.run("chat_send", {{"peerId", dev.bob_id}, {"text", "chat-text-only-bob-reads"}});
    ASSERT_TRUE(sent.ok) << show(sent);
    ASSERT_TRUE(dev.ann.run("relay_send_to_peer", vault_args(dev.bob_id, "only-bob-sees-this-name.vault")).ok);
    // The relay holds sizes and times, never a payload it could read.
    const std::string held = dev.relay_files();
    EXPECT_EQ(held.find("chat-text-only-bob-reads"), std::string::npos);
    EXPECT_EQ(held.find("only-bob-sees-this-name"), std::string::npos);
    EXPECT_EQ(held.find("chat-v1"), std::string::npos);

    // Both envelopes have to be opened and stored; one that could not be opened would count under
    // discarded.
    const auto synced = dev.bob.run("inbox_sync");
    ASSERT_TRUE(synced.ok) << show(synced);
    EXPECT_EQ(synced.value["chats"], 1);
    EXPECT_EQ(synced.value["vaults"], 1);
    EXPECT_EQ(synced.value["discarded"], 0);
    EXPECT_EQ(message_in(dev.bob, dev.ann_id, sent.value)["text"], "chat-text-only-bob-reads");
    EXPECT_EQ(dev.bob.run("inbox_list").value["items"][0]["filename"], "only-bob-sees-this-name.vault");

    // Bob's receipts come back sealed too and are taken in.
    const auto back = dev.ann.run("inbox_sync");
    ASSERT_TRUE(back.ok) << show(back);
    // At least one, because the chat and the vault may be confirmed in one receipt or in several.
    // The two checks after it show that each was confirmed.
    EXPECT_GE(back.value["receipts"], 1);
    EXPECT_EQ(message_in(dev.ann, dev.bob_id, sent.value)["status"], "delivered");
    EXPECT_EQ(dev.ann.run("sent_list").value["items"][0]["state"], "received");
    // This type name stands in the text of every plain receipt, so its absence shows that Bob's
    // receipts were sealed.
    EXPECT_EQ(dev.relay_files().find("receipt-v1"), std::string::npos);
}

TEST(SealedRelay, APeerThatSpeaksOnlyThePlainFormsStillChats) {
    // Ann never told relays (an older app): both sides use the plain forms it reads.
    Devices dev(false, false);
    const auto to_bob = dev.ann.run("chat_send", {{"peerId", dev.bob_id}, {"text", "plain-from-ann"}});
    const auto to_ann = dev.bob.run("chat_send", {{"peerId", dev.ann_id}, {"text", "plain-from-bob"}});
    ASSERT_TRUE(to_bob.ok && to_ann.ok) << show(to_bob) << show(to_ann);
    // The counterpart of the searches in the sealed test: plain text does turn up in the relay's
    // files, so not finding it there means something.
    EXPECT_NE(dev.relay_files().find("plain-from-bob"), std::string::npos);
    // This command returns a bare count of messages, where inbox_sync returns an object of counts.
    EXPECT_EQ(dev.bob.run("chat_fetch_relay_messages").value, 1);
    EXPECT_EQ(dev.ann.run("chat_fetch_relay_messages").value, 1);
    EXPECT_EQ(message_in(dev.bob, dev.ann_id, to_bob.value)["text"], "plain-from-ann");
    EXPECT_EQ(message_in(dev.ann, dev.bob_id, to_ann.value)["text"], "plain-from-bob");
}

TEST(SealedRelay, ForgedAnnouncementsAndReceiptsChangeNothing) {
    Devices dev(true, true);
    // Bob's outgoing message waits for Ann's receipt.
    const auto sent = dev.bob.run("chat_send", {{"peerId", dev.ann_id}, {"text", "x"}});
    ASSERT_TRUE(sent.ok) << show(sent);
    // What Bob knows of Ann before: somewhere else than where a forger points.
    const auto before = record_of(dev.bob, dev.ann_id);

    yol::KeyPair mallory;
    // A valid key pair that neither app has paired with, so the relay takes its deposits but Bob
    // has no record for it.
    crypto_box_keypair(mallory.public_key.data(), mallory.secret_key.data());
    const std::string redirect =
        d::relays_payload({{{"evil.example", 7892, std::string(64, 'e')}}, false});
    // The receipt names the real id of Bob's waiting message, so nothing in its content gives a
    // reason to ignore it; it has to fail on who sent it and how.
    const std::string receipt = R"({"chats":[")" + sent.value.get<std::string>() + R"("],"type":"receipt-v1","vaults":[]})";
    // The pair key comes from the sender's secret key and Bob's public key, so a stranger can also
    // make a well-formed sealed payload, with a key that belongs to no pairing of Bob's.
    auto sealed_by = [&](const yol::KeyPair& from, const std::string& payload) {
        const auto key = yol::identity::derive_pair_key(from, dev.bob_kp.public_key).value();
        return d::seal_payload(key, from.public_key, dev.bob_kp.public_key, bytes_of(payload));
    };
    // Flipping one bit of the last byte is enough for authentication to fail. The payload is taken
    // by value, so the caller's bytes stay as they were.
    auto bad_tag = [&](rl::Bytes sealed) {
        sealed.back() ^= 0x01;
        return sealed;
    };
    dev.deposit(mallory, dev.bob_kp.public_key, bytes_of(redirect));                      // a stranger, plain
    dev.deposit(mallory, dev.bob_kp.public_key, sealed_by(mallory, redirect));           // a stranger, sealed
    dev.deposit(mallory, dev.bob_kp.public_key, bytes_of(receipt));                       // a stranger's receipt
    // The relay names Ann as the sender here, and her key really made the deposit; even so, a
    // relay list that is not sealed does not count.
    dev.deposit(dev.ann_kp, dev.bob_kp.public_key, bytes_of(redirect));                   // as Ann, plain
    dev.deposit(dev.ann_kp, dev.bob_kp.public_key, bad_tag(sealed_by(dev.ann_kp, redirect)));  // as Ann, bad tag
    dev.deposit(dev.ann_kp, dev.bob_kp.public_key, bad_tag(sealed_by(dev.ann_kp, receipt)));

    const auto synced = dev.bob.run("inbox_sync");
    ASSERT_TRUE(synced.ok) << show(synced);
    // All six arrive and all six are discarded, so the unchanged record and status below come from
    // refusal and not from envelopes that got lost.
    EXPECT_EQ(synced.value["fetched"], 6);
    EXPECT_EQ(synced.value["discarded"], 6);
    EXPECT_EQ(synced.value["receipts"], 0);
    EXPECT_EQ(record_of(dev.bob, dev.ann_id), before);
    EXPECT_EQ(message_in(dev.bob, dev.ann_id, sent.value)["status"], "sent");
    // Acknowledged: they do not come back.
    EXPECT_EQ(dev.bob.run("inbox_sync").value["fetched"], 0);

    // Ann's own announcement, sealed with the pair key, is kept; Bob learns the list it names.
    {
        // Announcements are built for the paired peers, and Ann has one. Each carries the relays
        // to send it to and the finished envelope, which the test deposits itself.
        auto made = d::relays_announcements(dev.ann.app->delivery());
        ASSERT_TRUE(made) << made.error();
        ASSERT_EQ(made->size(), 1u);
        EXPECT_EQ((*made)[0].peer_relays, dev.this_relay().relays);
        dev.deposit(dev.ann_kp, dev.bob_kp.public_key, (*made)[0].envelope);
        // Then a list that differs from what Bob holds, so the change shows.
        dev.deposit(dev.ann_kp, dev.bob_kp.public_key,
                    sealed_by(dev.ann_kp, d::relays_payload({{{"r2.example", 7000, std::string(64, 'a')}}, true})));
    }
    const auto learned = dev.bob.run("inbox_sync");
    EXPECT_EQ(learned.value["fetched"], 2) << show(learned);
    EXPECT_EQ(learned.value["discarded"], 0) << show(learned);
    const auto after = record_of(dev.bob, dev.ann_id);
    ASSERT_TRUE(after.relays);
    // Both envelopes were accepted, and the one deposited last decides the list that stays.
    EXPECT_EQ(after.relays->relays, (std::vector<yol::stores::PeerRelay>{{"r2.example", 7000, std::string(64, 'a')}}));
    // The time stored by Devices has to be replaced as well, since a new list was learned.
    EXPECT_NE(after.relays_learned_at, before.relays_learned_at);
}

TEST(SealedRelay, AnUnpairNoticeMarksThePeerAndStopsSending) {
    Devices dev(true, true);
    ASSERT_TRUE(dev.ann.run("pairing_unpair", {{"peerId", dev.bob_id}}).ok);
    // Told in the background: Bob's sync finds it once it is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads the saved record before each sync, so the loop ends once the mark is on disk, or after
    // ten seconds. The assertion behind the loop tells the two endings apart.
    while (!record_of(dev.bob, dev.ann_id).removed_by_peer_at && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(dev.bob.run("inbox_sync").ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(record_of(dev.bob, dev.ann_id).removed_by_peer_at);
    // Stays false when no such event was sent. If there are several, the last one decides, as the
    // whole payload is compared each time.
    bool told = false;
    for (const auto& [name, payload] : dev.bob.shell.events())
        if (name == "peer://removed")
            told = payload == Json{{"peer_id", dev.ann_id}, {"peer_name", "Ann"}, {"text", "Ann removed this pairing"}};
    EXPECT_TRUE(told);

    // Taken before the refused send, so the comparison after it shows that the message was not
    // even stored as failed.
    const auto history = dev.bob.run("chat_get_history", {{"peerId", dev.ann_id}}).value;
    EXPECT_EQ(show(dev.bob.run("chat_send", {{"peerId", dev.ann_id}, {"text", "hello?"}})), "error Ann removed this pairing");
    EXPECT_EQ(dev.bob.run("chat_get_history", {{"peerId", dev.ann_id}}).value, history);  // nothing stored
    // Both ways of sending a vault have to stop with the same text as the chat, not just the one
    // that goes through the relay.
    EXPECT_EQ(show(dev.bob.run("relay_send_to_peer", vault_args(dev.ann_id, "v"))), "error Ann removed this pairing");
    EXPECT_EQ(show(dev.bob.run("deliver_vault", vault_args(dev.ann_id, "v"))), "error Ann removed this pairing");
    EXPECT_TRUE(dev.bob.run("pairing_peers_list").value[0].contains("removed_by_peer_at"));
}

// A pair made before announcements were kept (no mark in the file): the first start tells the
// peer once, later starts tell it nothing.
TEST(SealedRelay, AStartAnnouncesOnceToAPeerNotYetToldTheListInForce) {
    Devices dev(true, true);
    // Reads Ann's file on each call, so it shows the marks that would survive a restart.
    const auto marks = [&] { return d::load_announced_relays(d::announced_relays_path(dev.ann.app->data_dir())).told; };
    ASSERT_TRUE(marks().empty());
    // Two starts are played by making the start-up call twice on the same running app; what the
    // first leaves behind has to keep the second quiet.
    for (int start = 0; start < 2; ++start) {
        yol::app::announce_relays_to_untold_peers(*dev.ann.app);
        // The announcement goes out in the background. Without the wait Bob could sync too early
        // and find nothing in the first round, and in the second an empty mailbox would prove
        // nothing.
        ASSERT_TRUE(dev.ann.app->wait_background(std::chrono::seconds(20)));
        const auto synced = dev.bob.run("inbox_sync");
        ASSERT_TRUE(synced.ok) << show(synced);
        EXPECT_EQ(synced.value["fetched"], start == 0 ? 1 : 0) << "start " << start << ": " << show(synced);
        EXPECT_EQ(synced.value["discarded"], 0);
        // The mark kept for Bob is a digest of Ann's own relay list and not a mere flag, so it
        // records which list he was told. It has to be the same after both rounds.
        EXPECT_EQ(marks(), (std::map<std::string, std::string>{{dev.bob_id, d::own_relays_digest(dev.ann.app->delivery())}}));
    }
}

TEST(SealedRelay, AnUnpairNoticeGoesToTheRelaysThePeerToldRatherThanThisDevicesOwn) {
    Devices dev(true, true);
    // Bob told Ann that he reads another relay than hers.
    const fs::path r2_dir = dev.dir / "r2";
    // The second relay needs a directory of its own, since key and database lie under fixed names
    // there, and its key has to exist before the process starts.
    fs::create_directories(r2_dir);
    const std::string r2_pk =
        yol::test::run_to_end({YOL_RELAY_PATH, "keygen", "--key", (r2_dir / "relay.key").string()}).out.substr(0, 64);
    yol::test::RelayProcess r2(r2_dir, {});
    const auto learned = d::learn_peer_relays(dev.ann.peers, dev.bob_id, {{{"127.0.0.1", r2.endpoint().port(), r2_pk}}, true});
    // The call has to succeed and also report true, as this list differs from the one Devices
    // stored for Bob.
    ASSERT_TRUE(learned && *learned);

    ASSERT_TRUE(dev.ann.run("pairing_unpair", {{"peerId", dev.bob_id}}).ok);
    std::vector<rl::FetchedEnvelope> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The notice is sent in the background, so the mailbox is polled for up to ten seconds. take
    // removes what it returns, and the loop stops at the first find, so got keeps the envelope for
    // the checks below.
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
        got = dev.take(dev.bob_kp, r2.endpoint(), r2_pk);
        if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, dev.ann_kp.public_key);
    // Checked after the notice has turned up on the second relay; any earlier, an empty mailbox
    // here could just mean that nothing had been sent yet.
    EXPECT_EQ(dev.take(dev.bob_kp, dev.relay.endpoint(), dev.relay_pk_hex).size(), 0u) << "nothing on Ann's own relay";
}

}  // namespace

#endif

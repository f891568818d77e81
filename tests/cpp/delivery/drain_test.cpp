// The mailbox drain's promise: a round is acknowledged only once it is on disk, so a crash or a
// failed save before the acknowledgement loses nothing, and the next drain stores nothing twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "support/app_fixture.hpp"
#include "support/relay_fixture.hpp"
#include "yol/app/identity_access.hpp"
#include "yol/delivery/drain.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace rl = yol::relay;
using Json = nlohmann::ordered_json;
using yol::test::AppHarness;
using yol::test::id_bytes;
using yol::test::RelayEnv;
using yol::test::show;

// Payload text and keys both travel as raw byte vectors. The string form copies the characters
// without a terminating zero, so an envelope holds exactly the JSON text.
rl::Bytes bytes_of(const std::string& s) { return rl::Bytes(s.begin(), s.end()); }
rl::Bytes bytes_of(const yol::Key32& k) { return rl::Bytes(k.begin(), k.end()); }

const rl::Bytes kVaultId = id_bytes(0x20), kChatId = id_bytes(0x10);

// A loopback port nothing listens on (taken, then let go).
std::uint16_t unused_port() {
    // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so
    // nothing is listening by the time the caller uses the number.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// Bea's vault and chat message, served on every fetch until acknowledged.
struct Mailbox {
    // `ids`: the vault's and the chat message's envelope ids on this relay.
    explicit Mailbox(yol::test::FakeRelay& relay, const yol::Key32& bea, std::pair<rl::Bytes, rl::Bytes> ids = {kVaultId, kChatId})
        : relay_(relay) {
        const std::string vault = R"({"filename":"v","note":null,"timestamp":1,"type":"vault-transfer","vault_bytes_b64":"e30"})";
        const std::string chat = R"({"msg_id":"m1","text":"rec","timestamp":5,"type":"chat-v1"})";
        rl::FetchResult box;
        // The vault comes first and the chat message second. The failed-save test relies on this
        // order, since a broken inbox must stop the round before the chat message is reached.
        box.envelopes = {{ids.first, bytes_of(bea), bytes_of(vault), 1}, {ids.second, bytes_of(bea), bytes_of(chat), 2}};
        // The script keeps its own copy of the box, as the constructor's local is gone by the time
        // requests arrive. Acknowledging removes nothing here: each fetch returns both envelopes
        // again, which lets later drains prove that repeats are recognised.
        relay.script([box](const rl::Bytes& raw) -> std::optional<rl::Bytes> {
            auto m = rl::decode_relay_message(raw);
            if (!m) return std::nullopt;
            if (std::holds_alternative<rl::Fetch>(*m)) return rl::encode_relay_message(box);
            if (const auto* ack = std::get_if<rl::Ack>(&*m))
                return rl::encode_relay_message(rl::AckResult{static_cast<std::uint32_t>(ack->ids.size())});
            return rl::encode_relay_message(rl::DeliverResult{id_bytes(0x77)});
        });
    }
    // Every id acknowledged so far.
    std::vector<rl::Bytes> acked() const {
        // Rebuilt from the relay's request log on each call, so it covers all earlier drains, and
        // an id acknowledged twice appears twice.
        std::vector<rl::Bytes> out;
        for (const auto& raw : relay_.requests())
            if (auto m = rl::decode_relay_message(raw); m)
                if (const auto* ack = std::get_if<rl::Ack>(&*m)) out.insert(out.end(), ack->ids.begin(), ack->ids.end());
        return out;
    }
    bool acked(const rl::Bytes& id) const {
        const auto all = acked();
        return std::find(all.begin(), all.end(), id) != all.end();
    }

private:
    yol::test::FakeRelay& relay_;
};

// The same data directory opened again, as after a restart.
struct Reopened {
    // Both stores are loaded from the files, not taken from the harness's memory, so anything that
    // was not saved is missing here. The shell and the executor are still the harness's, which
    // must therefore outlive this object.
    explicit Reopened(AppHarness& h)
        : peers(h.peers.path, *yol::stores::PeerStore::load(h.peers.path)),
          chats(h.chats.path, *yol::stores::ChatStore::load(h.chats.path)),
          app(std::make_unique<yol::app::App>(h.shell, peers, chats, h.runtime.executor())) {}

    // Turns the callback style of invoke into a blocking call: the promise is filled by the
    // callback and get() waits for it. A failed command is reported with EXPECT, since ASSERT
    // cannot be used in a function that returns a value.
    Json run(const std::string& name, Json args = Json::object()) {
        std::promise<yol::app::CommandResult> answer;
        app->invoke(name, std::move(args), [&](yol::app::CommandResult r) { answer.set_value(std::move(r)); });
        auto r = answer.get_future().get();
        EXPECT_TRUE(r.ok) << name << ": " << show(r);
        return r.value;
    }

    // Members are built in this order and destroyed in reverse, so the two states exist before the
    // app is constructed from them and are still there while it is torn down.
    yol::app::PeerState peers;
    yol::app::ChatState chats;
    std::unique_ptr<yol::app::App> app;
};

TEST(Drain, ACrashBetweenStoringAndAcknowledgingLosesAndRepeatsNothing) {
    RelayEnv env;
    AppHarness h;
    const auto bea = yol::test::add_peer(h);
    Mailbox box(env.relay, bea);
    // The save matters twice: the client below needs the identity, and the reopened app can know
    // the peer only from the file.
    auto own = yol::app::ensure_identity_and_save(h.peers);  // saves Bea too
    ASSERT_TRUE(own) << own.error();

    // A type local to this test, so EXPECT_THROW below cannot be satisfied by some other error
    // from the drain.
    struct Crash {};
    rl::RelayClient client(h.runtime.executor(), env.relay.endpoint(), *own, env.relay.public_key());
    yol::delivery::DrainOptions die_before_ack{[] { throw Crash{}; }};
    const yol::relay::RelayEndpoint at{"127.0.0.1", env.relay.endpoint().port(), yol::hex_encode(env.relay.public_key())};
    yol::delivery::HomeRelays relays{{at}, [&](const yol::relay::RelayEndpoint&) {
                                         // The client is passed as a parameter, not captured: a
                                         // coroutine copies its parameters into its frame, while
                                         // captures would stay in this temporary lambda, which is
                                         // gone before the awaitable runs.
                                         return [](rl::RelayClient c) -> asio::awaitable<yol::Result<rl::RelayClient, std::string>> {
                                             co_return c;
                                         }(client);
                                     }};
    // Named, so its captures outlive the coroutine.
    auto drain = [&]() -> asio::awaitable<void> {
        (void)co_await yol::delivery::drain_relay(h.app->delivery(), at, client, relays, die_before_ack);
    };
    // With use_future, an exception leaving the coroutine is stored in the future and thrown again
    // by get(), which also waits until the drain is finished with the locals it refers to.
    auto drained = asio::co_spawn(h.runtime.executor(), drain(), asio::use_future);
    EXPECT_THROW(drained.get(), Crash);
    EXPECT_TRUE(box.acked().empty()) << "stored, not yet acknowledged";

    Reopened after(h);
    const Json counts = after.run("inbox_sync");
    // The mailbox serves the same two envelopes again. The vault counts as the one duplicate; the
    // repeated chat message adds to neither count, so duplicates is 1 and not 2.
    EXPECT_EQ(counts["fetched"], 2) << counts.dump();
    EXPECT_EQ(counts["vaults"], 0);
    EXPECT_EQ(counts["duplicates"], 1);
    EXPECT_EQ(counts["chats"], 0);
    EXPECT_EQ(counts["ack_error"], nullptr);
    // Repeats are acknowledged although nothing new was stored; otherwise they would stay on the
    // relay and come back with each drain.
    EXPECT_TRUE(box.acked(kVaultId) && box.acked(kChatId));
    EXPECT_EQ(after.run("inbox_list")["items"].size(), 1u);
    EXPECT_EQ(after.run("chat_get_history", {{"peerId", yol::hex_encode(bea)}}).size(), 1u);
}

// A sender whose DeliverResult was lost retries on its next relay: the receiver drains both
// home relays and keeps one vault (by its identity) and one message (by its id), and says
// which relay could not be drained without giving up on the others.
TEST(Drain, ACopyOnTwoHomeRelaysIsStoredOnce) {
    RelayEnv env;  // the first home relay, through the environment
    yol::test::FakeRelay second;
    AppHarness h;
    const auto bea = yol::test::add_peer(h);
    Mailbox first_box(env.relay, bea);
    // The payloads match the first relay's but the envelope ids differ, so comparing envelope ids
    // would not reveal the copies.
    Mailbox second_box(second, bea, {id_bytes(0x40), id_bytes(0x50)});
    const auto relay = [](const yol::test::FakeRelay& r) {
        return Json{{"host", "127.0.0.1"}, {"port", r.endpoint().port()}, {"publicKeyHex", yol::hex_encode(r.public_key())}};
    };
    const Json dead{{"host", "127.0.0.1"}, {"port", unused_port()}, {"publicKeyHex", std::string(64, 'e')}};
    // The dead relay sits between the two live ones, so reaching the second mailbox shows that the
    // drain carries on after a failure.
    const auto set = h.run("relay_set_settings", {{"relays", {relay(env.relay), dead, relay(second)}}});
    ASSERT_TRUE(set.ok) << show(set);

    for (int sync = 0; sync < 2; ++sync) {
        const auto r = h.run("inbox_sync");
        ASSERT_TRUE(r.ok) << show(r);
        // Two envelopes from each of two live relays make 4 in both rounds, because these
        // mailboxes ignore acknowledgements. Only the first round stores anything: one vault and
        // one message out of the four.
        EXPECT_EQ(r.value["fetched"], 4) << r.value.dump();
        EXPECT_EQ(r.value["vaults"], sync == 0 ? 1 : 0);
        EXPECT_EQ(r.value["chats"], sync == 0 ? 1 : 0);
        ASSERT_EQ(r.value["relay_errors"].size(), 1u) << r.value.dump();
        EXPECT_EQ(r.value["relay_errors"][0]["port"], dead["port"]);
    }
    const auto inbox = h.run("inbox_list");
    ASSERT_TRUE(inbox.ok) << show(inbox);
    EXPECT_EQ(inbox.value["items"].size(), 1u) << inbox.value.dump();
    const auto history = h.run("chat_get_history", {{"peerId", yol::hex_encode(bea)}});
    ASSERT_TRUE(history.ok) << show(history);
    EXPECT_EQ(history.value.size(), 1u) << history.value.dump();
    // Both copies were taken off both relays.
    EXPECT_TRUE(first_box.acked(kVaultId) && first_box.acked(kChatId));
    EXPECT_TRUE(second_box.acked(id_bytes(0x40)) && second_box.acked(id_bytes(0x50)));

    // With the unreachable relay the only one left, the sync fails with its own words.
    ASSERT_TRUE(h.run("relay_set_settings", {{"relays", {dead}}}).ok);
    {
        // RelayEnv supplies a relay through the environment, so these variables are overridden for
        // this block to keep that live relay from standing in for the dead one.
        yol::test::ScopedEnv host{"YOL_RELAY_HOST", std::nullopt}, port{"YOL_RELAY_PORT", std::nullopt},
            key{"YOL_RELAY_STATIC_PK_HEX", std::nullopt};
        const auto none = h.run("inbox_sync");
        ASSERT_FALSE(none.ok);
        EXPECT_NE(none.error.find("relay fetch: "), std::string::npos) << none.error;
    }
}

TEST(Drain, AStoreThatCannotBeSavedHasNothingAcknowledgedAndNothingLost) {
    struct Case {
        const char* store;
        const char* file;              // made a folder, so replacing it fails
        std::vector<rl::Bytes> unacked;  // what the failed drain must leave on the relay
    };
    // A failed inbox stops the round before the chat is stored; a failed chat store keeps the
    // vault, which is on disk by then.
    for (const auto& c : {Case{"inbox", "inbox.json", {kVaultId, kChatId}}, Case{"chat", "chat-messages.json", {kChatId}}}) {
        SCOPED_TRACE(c.store);
        RelayEnv env;
        AppHarness h;
        const auto bea = yol::test::add_peer(h);
        Mailbox box(env.relay, bea);
        ASSERT_TRUE(yol::app::ensure_identity_and_save(h.peers));
        ASSERT_TRUE(h.run("inbox_list").ok);  // the inbox is read before its file is spoiled
        // A folder under the store's file name blocks the save without touching permissions, and
        // removing it later restores normal saving.
        const fs::path obstacle = h.app->data_dir() / c.file;
        fs::create_directories(obstacle);

        const auto failed = h.run("inbox_sync");
        EXPECT_FALSE(failed.ok) << show(failed);
        // In the chat case only the chat id is checked. The vault was already stored by then, so
        // either answer about its acknowledgement would keep the promise.
        for (const auto& id : c.unacked) EXPECT_FALSE(box.acked(id)) << yol::hex_encode(id);

        fs::remove_all(obstacle);
        // The same running app retries. If the failed round had left an item in memory as stored,
        // this sync would acknowledge it as a repeat, and the reopened app below would find it
        // missing on disk.
        const auto synced = h.run("inbox_sync");
        ASSERT_TRUE(synced.ok) << show(synced);
        EXPECT_TRUE(box.acked(kVaultId) && box.acked(kChatId));

        Reopened after(h);
        EXPECT_EQ(after.run("inbox_list")["items"].size(), 1u);
        const Json history = after.run("chat_get_history", {{"peerId", yol::hex_encode(bea)}});
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0]["id"], "m1");
    }
}

// A mailbox that keeps what is not acknowledged and hands it out again, oldest first.
class LiveMailbox {
public:
    // The script captures this object by address, so the mailbox must stay in place for as long as
    // the relay may still call it.
    explicit LiveMailbox(yol::test::FakeRelay& relay) {
        relay.script([this](const rl::Bytes& raw) -> std::optional<rl::Bytes> {
            auto m = rl::decode_relay_message(raw);
            if (!m) return std::nullopt;
            // Held for the whole reply, so the batch and has_more describe the same state even if
            // the test calls put or size meanwhile.
            std::lock_guard lock(mutex_);
            if (const auto* fetch = std::get_if<rl::Fetch>(&*m)) {
                // One reply is one transport message, as from the relay.
                rl::FetchResult out;
                std::size_t bytes = 0;
                for (const auto& e : held_) {
                    // Stops at the first envelope that does not fit and does not skip ahead, which
                    // keeps the order. A stranger's piece below is about 5,480 bytes, so eight fit
                    // (about 43,850) and a ninth would pass 48,000, unless the fetch's own limit
                    // ends the batch sooner.
                    if (out.envelopes.size() >= fetch->limit || bytes + e.envelope.size() > 48'000) break;
                    bytes += e.envelope.size();
                    out.envelopes.push_back(e);
                }
                out.has_more = held_.size() > out.envelopes.size();
                return rl::encode_relay_message(out);
            }
            if (const auto* ack = std::get_if<rl::Ack>(&*m)) {
                // Ids that are not held are ignored, yet the reply counts all the ids sent.
                std::erase_if(held_, [&](const auto& e) {
                    return std::find(ack->ids.begin(), ack->ids.end(), e.id) != ack->ids.end();
                });
                return rl::encode_relay_message(rl::AckResult{static_cast<std::uint32_t>(ack->ids.size())});
            }
            return rl::encode_relay_message(rl::DeliverResult{id_bytes(0x77)});
        });
    }
    void put(const yol::Key32& from, const std::string& payload) {
        std::lock_guard lock(mutex_);
        // Ids come from a counter cut to one byte, so they are distinct for the first 256
        // envelopes of a mailbox. A payload must stay within the 48,000 bytes of one reply to be
        // handed out.
        held_.push_back({id_bytes(static_cast<std::uint8_t>(next_++)), bytes_of(from), bytes_of(payload), 1});
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    std::mutex mutex_;
    std::vector<rl::WireEnvelope> held_;
    int next_ = 0;
};

// The name goes into the JSON unescaped, so it must contain no quotes or backslashes. Content and
// timestamp are the same in each vault, which leaves the name to tell one sender's vaults apart.
std::string whole_vault(const std::string& name) {
    return R"({"filename":")" + name + R"(","note":null,"timestamp":1,"type":"vault-transfer","vault_bytes_b64":"e30"})";
}

// Looks at direct entries only and expects them to be files. A folder that does not exist sets the
// error code, the loop does not start and the result is 0.
std::uint64_t bytes_under(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec)) total += fs::file_size(d->path());
    return total;
}

TEST(Drain, StrangersPiecesBeyondTheirVaultAreRefusedWhileAPeersVaultArrives) {
    RelayEnv env;
    AppHarness h;
    const auto bea = yol::test::add_peer(h);
    ASSERT_TRUE(yol::app::ensure_identity_and_save(h.peers));
    LiveMailbox box(env.relay);
    // Four strangers announce a vault of 4,000 bytes in 256 pieces and send 4,000 bytes in each.
    const std::string piece_b64(5334, 'A');  // base64url of 4,000 bytes
    // All four use the same transfer id, so their pieces must be kept apart by sender.
    for (int s = 0; s < 4; ++s) {
        const auto stranger = yol::test::random_key_pair().public_key;
        for (int i = 0; i < 15; ++i)
            box.put(stranger, R"({"count":256,"data_b64":")" + piece_b64 + R"(","filename":"x","index":)" +
                                  std::to_string(i) +
                                  R"(,"note":null,"timestamp":1,"total_bytes":4000,"transfer_id":"t","type":"vault-transfer-part-v1"})");
    }
    // Queued behind the 60 pieces, so the peer's vault arrives only if the drain gets through all
    // of them, over several fetches.
    box.put(bea, whole_vault("honest"));

    const auto synced = h.run("inbox_sync");
    ASSERT_TRUE(synced.ok) << show(synced);
    EXPECT_EQ(synced.value["vaults"], 1) << synced.value.dump();
    // A stranger's first piece already fills the announced 4,000 bytes and a second would make
    // 8,000. One piece from each of four senders is kept, and the other 60 - 4 = 56 are discarded.
    EXPECT_EQ(synced.value["parts"], 4);
    EXPECT_EQ(synced.value["discarded"], 56);
    EXPECT_EQ(box.size(), 0u) << "refused pieces are acknowledged: they can never fit";
    // Four kept pieces of 4,000 bytes, plus the honest vault: its three base64 characters carry 18
    // bits, which is 2 whole bytes.
    EXPECT_EQ(bytes_under(h.app->data_dir() / "inbox"), 4 * 4000u + 2u);
}

TEST(Drain, APeerBeyondItsShareOrAFullDiskLeavesVaultsOnTheRelayAndTheUserIsTold) {
    RelayEnv env;
    AppHarness h;
    // Set on the running app's inbox before the first sync, so the third vault from one peer is
    // already one too many.
    h.app->delivery().inbox().limits.peer_max_items = 2;
    const auto bea = yol::test::add_peer(h);
    const auto cid = yol::test::add_peer(h);  // also called Bea by the fixture; its own share
    ASSERT_TRUE(yol::app::ensure_identity_and_save(h.peers));
    LiveMailbox box(env.relay);
    for (const char* name : {"b1", "b2", "b3"}) box.put(bea, whole_vault(name));
    box.put(cid, whole_vault("c1"));
    box.put(bea, R"({"msg_id":"m1","text":"rec","timestamp":5,"type":"chat-v1"})");

    const auto first = h.run("inbox_sync");
    ASSERT_TRUE(first.ok) << show(first);
    // b1, b2 and c1 are stored and b3 is held back. c1 and the chat message are queued after b3,
    // so a held vault must not block what follows it.
    EXPECT_EQ(first.value["vaults"], 3) << first.value.dump();
    EXPECT_EQ(first.value["chats"], 1);
    EXPECT_EQ(first.value["held_back"], 1);
    // rfind with position 0 tests only the start of the text, so the rest of the wording may
    // change.
    EXPECT_EQ(first.value["no_room"].get<std::string>().rfind("Bea's device holds as much of this inbox", 0), 0u);
    EXPECT_EQ(box.size(), 1u) << "b3 stays on the relay";
    const auto events = h.shell.events();
    const auto told = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "inbox://no-room"; });
    ASSERT_NE(told, events.end());
    EXPECT_EQ(told->second["reason"], "peer_quota");
    EXPECT_EQ(told->second["from_hex"], yol::hex_encode(bea));

    // The user makes room: the vault that waited comes in.
    const Json items = h.run("inbox_list").value["items"];
    ASSERT_EQ(items.size(), 3u);
    // b3 fits only if one of Bea's two places is freed, so this relies on the first listed item
    // being hers and not c1.
    ASSERT_TRUE(h.run("inbox_remove", {{"id", items[0]["id"]}}).ok);
    const auto second = h.run("inbox_sync");
    ASSERT_TRUE(second.ok) << show(second);
    EXPECT_EQ(second.value["vaults"], 1);
    EXPECT_EQ(second.value["held_back"], 0);
    // The notice belongs to one sync: it is null again once nothing is held back.
    EXPECT_EQ(second.value["no_room"], nullptr);
    EXPECT_EQ(box.size(), 0u);

    // Below the disk floor nothing new is stored from anyone; what is stored stays.
    RelayEnv env2;
    AppHarness low;
    // A floor far above any real disk's free space, so the check triggers without filling a disk.
    low.app->delivery().inbox().limits.min_free_disk_bytes = UINT64_MAX / 2;
    const auto dee = yol::test::add_peer(low);
    ASSERT_TRUE(yol::app::ensure_identity_and_save(low.peers));
    LiveMailbox full(env2.relay);
    full.put(dee, whole_vault("d1"));
    full.put(yol::test::random_key_pair().public_key, whole_vault("stranger"));
    full.put(dee, R"({"msg_id":"m2","text":"rec","timestamp":5,"type":"chat-v1"})");
    const auto refused = low.run("inbox_sync");
    // Lack of room is not an error of the sync: the command succeeds and reports it through
    // held_back and no_room.
    ASSERT_TRUE(refused.ok) << show(refused);
    EXPECT_EQ(refused.value["vaults"], 0);
    // Both the peer's vault and the stranger's are held, not discarded, since they could fit
    // later. They stay unacknowledged, which is why two envelopes remain on the relay.
    EXPECT_EQ(refused.value["held_back"], 2);
    EXPECT_EQ(refused.value["chats"], 1) << "chat messages are small and still taken";
    EXPECT_EQ(refused.value["no_room"].get<std::string>().rfind("The disk is nearly full", 0), 0u);
    EXPECT_EQ(full.size(), 2u);
    EXPECT_TRUE(low.run("inbox_list").value["items"].empty());
}

}  // namespace

// Direct delivery between two Apps over 127.0.0.1: the addresses they learn while pairing and
// on each connection, the receiver that serves only paired devices, the confirmation that
// makes a send "delivered", and the relay when the direct way does not confirm.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "yol/app/identity_access.hpp"
#include "yol/delivery/direct_receiver.hpp"
#include "yol/delivery/events.hpp"
#include "yol/delivery/peer_addrs.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/delivery/service.hpp"
#include "support/app_fixture.hpp"
#include "support/relay_fixture.hpp"
#include "yol/base/encoding.hpp"
#include "yol/noise/channel.hpp"
#include "yol/noise/limits.hpp"
#include "yol/pairing/message_io.hpp"

namespace {

using namespace yol;
using yol::test::AppHarness;
using yol::test::ScopedEnv;
using yol::test::show;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;
namespace pp = yol::pairing;

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

Json byte_array(const std::string& s) { return Json(std::vector<unsigned char>(s.begin(), s.end())); }

Json vault_args(const std::string& peer, const std::string& vault) {
    return {{"peerId", peer}, {"vaultBytes", byte_array(vault)}, {"filename", "v.vault.json"}, {"note", nullptr}};
}

std::optional<stores::StoredPeer> record_of(AppHarness& h, const std::string& id) {
    auto r = h.peers.store.with([&](stores::PeerStore& s) -> std::optional<stores::StoredPeer> {
        if (const auto* p = s.find_peer(id)) return *p;
        return std::nullopt;
    });
    return r ? *r : std::nullopt;
}

Json inbox_items(AppHarness& h) {
    auto r = h.run("inbox_list");
    EXPECT_TRUE(r.ok) << show(r);
    return r.value["items"];
}

std::uint16_t kept_port(AppHarness& h) {
    auto p = yol::delivery::load_direct_port(h.app->data_dir());
    EXPECT_TRUE(p);
    return p ? *p : 0;
}

// A listener that completes the handshake, reads what the sender sends and never confirms:
// what a device without the confirmation (or a pairing card) looks like to a sender.
class SilentResponder {
public:
    explicit SilentResponder(KeyPair own) : own_(std::move(own)), acceptor_(ctx_, {asio::ip::address_v4::loopback(), 0}) {
        asio::co_spawn(ctx_, serve(this), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~SilentResponder() {
        ctx_.stop();
        thread_.join();
    }
    std::string addr() const { return loopback(acceptor_.local_endpoint().port()); }
    // The messages it read before the sender gave up.
    std::vector<pp::YolMessage> received() {
        auto f = done_.get_future();
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
        return f.get();
    }

private:
    static asio::awaitable<void> serve(SilentResponder* self) {
        std::vector<pp::YolMessage> got;
        auto accept = self->acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        auto accepted = co_await std::move(accept);
        if (!std::get<0>(accepted)) {
            auto handshake = noise::responder_handshake(std::move(std::get<1>(accepted)), self->own_);
            auto channel = co_await std::move(handshake);
            // Like a card that expected an Identity: it reads the vault and hangs up.
            while (channel) {
                auto recv = pp::recv_message(*channel);
                auto m = co_await std::move(recv);
                if (!m) break;
                const bool vault = std::holds_alternative<pp::VaultTransfer>(*m);
                got.push_back(std::move(*m));
                if (vault) break;
            }
        }
        self->done_.set_value(std::move(got));
    }

    KeyPair own_;
    asio::io_context ctx_;
    tcp::acceptor acceptor_;
    std::promise<std::vector<pp::YolMessage>> done_;
    std::thread thread_;
};

// A device nobody paired connects to `port`, completes the handshake with `receiver_hex`'s key,
// offers a vault and waits for an answer: "answered", or why it got none.
std::optional<std::string> stranger_session(std::uint16_t port, const std::string& receiver_hex) {
    asio::io_context ctx;
    std::optional<std::string> outcome;
    auto stranger = [&]() -> asio::awaitable<void> {
        auto kp = yol::test::random_key_pair();
        tcp::socket s(ctx);
        auto conn = s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
        co_await std::move(conn);
        Key32 their{};
        (void)yol::hex_decode_into(receiver_hex, their);
        auto hs = noise::initiator_handshake(std::move(s), kp, their);
        auto channel = co_await std::move(hs);
        if (!channel) {
            outcome = "handshake: " + channel.error().text();
            co_return;
        }
        const pp::YolMessage told = pp::ListenAddrs{{"10.1.1.1:9"}};
        auto t = pp::send_message(*channel, told);
        (void)co_await std::move(t);
        const pp::YolMessage vault = pp::VaultTransfer{"junk", {1, 2, 3}, std::nullopt, 1};
        auto v = pp::send_message(*channel, vault);
        (void)co_await std::move(v);
        auto r = pp::recv_message(*channel);
        auto answer = co_await std::move(r);
        outcome = answer ? "answered" : answer.error().text();
    };
    asio::co_spawn(ctx, stranger(), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            outcome = std::string("exception: ") + x.what();  // e.g. the connect failed
        }
    });
    ctx.run();
    return outcome;
}

// Holds secrets like the desktop keyring and counts how often one is read.
class CountingKeystore final : public identity::Keystore {
public:
    bool store_secret(const stores::OwnIdentity& id, const Key32& secret) override {
        std::lock_guard lock(mutex_);
        keys_[id.public_key] = secret;
        return true;
    }
    Result<Key32, std::string> load_secret(const stores::OwnIdentity& id) override {
        std::lock_guard lock(mutex_);
        ++loads_;
        auto it = keys_.find(id.public_key);
        if (it == keys_.end()) return unexpected(std::string("no such entry"));
        return it->second;
    }
    int loads() {
        std::lock_guard lock(mutex_);
        return loads_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Key32> keys_;
    int loads_ = 0;
};

// Alice shows the card, Bob accepts it; both are on 127.0.0.1.
class Direct : public ::testing::Test {
protected:
    ScopedEnv advertise_{"YOL_ADVERTISE_ADDR", "127.0.0.1"};
    AppHarness a_, b_;
    std::string a_id_, b_id_;

    void SetUp() override {
        auto card = a_.run("pairing_show_qr", {{"name", "Alice"}, {"device", "laptop"}});
        ASSERT_TRUE(card.ok) << show(card);
        auto paired =
            b_.run("pairing_accept_invite", {{"qrText", card.value["qr_text"]}, {"ownName", "Bob"}, {"ownDevice", "phone"}});
        ASSERT_TRUE(paired.ok) << show(paired);
        a_id_ = card.value["own_public_hex"];
        b_id_ = b_.run("pairing_own_public_hex").value;
        // The card's listener stores Bob just after it answers, and raises its events after that.
        for (int i = 0; i < 500 && (!record_of(a_, b_id_) || !card_event()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(record_of(a_, b_id_));
        ASSERT_TRUE(card_event());
    }

    // The card's "pairing://complete" event, once raised.
    std::optional<Json> card_event() const {
        for (const auto& [name, payload] : a_.shell.events())
            if (name == yol::delivery::kPairingCompleteEvent) return payload;
        return std::nullopt;
    }
};

TEST_F(Direct, PairingTellsBothSidesWhereTheOtherListens) {
    // Each side keeps where the other's receiver is, not the card's closed listener.
    EXPECT_EQ(record_of(b_, a_id_)->last_addrs, std::vector<std::string>{loopback(kept_port(a_))});
    EXPECT_EQ(record_of(a_, b_id_)->last_addrs, std::vector<std::string>{loopback(kept_port(b_))});
    // The answer and the event still carry what the invite said.
    EXPECT_EQ(card_event().value()["peer"]["peer_addrs"], Json::array());
    // Both told their relays (none configured here) and that they open sealed payloads.
    for (const auto& rec : {record_of(b_, a_id_), record_of(a_, b_id_)}) {
        ASSERT_TRUE(rec->relays);
        EXPECT_EQ(*rec->relays, (stores::PeerRelays{{}, true}));
        EXPECT_EQ(rec->relays_learned_at, rec->paired_at);
    }
}

TEST_F(Direct, AVaultIsDeliveredDirectlyOnlyAfterTheReceiverStoredIt) {
    auto port = b_.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(*port, kept_port(b_)) << "the kept port";

    // Bob's record of Alice is stale: her connection tells him where she is now.
    // So is what she told of her relays.
    ASSERT_TRUE(b_.peers.store.with([&](stores::PeerStore& s) {
        s.find_peer(a_id_)->last_addrs = {"10.9.9.9:1"};
        s.find_peer(a_id_)->relays = stores::PeerRelays{{{"old.example", 1, std::string(64, '0')}}, false};
    }));

    const std::string vault = R"({"schema":"KAL-MORP-TZ-VAULT-V2","ct":"x"})";
    auto sent = a_.run("deliver_vault", vault_args(b_id_, vault));
    ASSERT_TRUE(sent.ok) << show(sent);
    EXPECT_EQ(sent.value["way"], "direct");
    const Json record = a_.run("sent_list").value["items"].at(0);
    EXPECT_EQ(record["id"], sent.value["sent_id"]);
    EXPECT_EQ(record["state"], "delivered");

    const Json items = inbox_items(b_);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["arrival"], "direct");
    EXPECT_EQ(items[0]["from_hex"], a_id_);
    EXPECT_EQ(items[0]["sender_name"], "Alice");
    EXPECT_EQ(items[0]["filename"], "v.vault.json");
    EXPECT_EQ(b_.run("inbox_read", {{"id", items[0]["id"]}}).value["vault_text"], vault);
    EXPECT_EQ(record_of(b_, a_id_)->last_addrs, std::vector<std::string>{loopback(kept_port(a_))});
    EXPECT_EQ(record_of(b_, a_id_)->relays, (stores::PeerRelays{{}, true}));
    const auto events = b_.shell.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, yol::delivery::kInboxReceivedEvent);
    EXPECT_EQ(events.back().second["id"], items[0]["id"]);
    EXPECT_EQ(events.back().second["sender_name"], "Alice");

    // The spec's direct command says the same, and a 256 KiB vault makes it too.
    std::string large(256 * 1024, 'v');
    auto again = a_.run("pairing_send_vault", vault_args(b_id_, large));
    EXPECT_TRUE(again.ok) << show(again);
    EXPECT_EQ(inbox_items(b_).size(), 2u);
}

// A vault that left but whose record could not be written is not reported as a plain success:
// the list of sent vaults would not show it.
TEST_F(Direct, ASendWhoseRecordCannotBeSavedSaysSo) {
    auto port = b_.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    ASSERT_TRUE(a_.run("sent_list").ok);  // the record is loaded (empty) before its file is taken
    std::filesystem::create_directories(a_.app->data_dir() / "sent.json" / "in-the-way");
    for (const char* command : {"pairing_send_vault", "deliver_vault"}) {
        const auto r = a_.run(command, vault_args(b_id_, "{}"));
        EXPECT_FALSE(r.ok) << command;
        EXPECT_EQ(r.error.rfind("sent, but the record of sent vaults could not be saved: ", 0), 0u) << show(r);
    }
    EXPECT_EQ(inbox_items(b_).size(), 2u) << "both vaults arrived";
}

TEST_F(Direct, AStrangerIsClosedAfterTheHandshakeWithoutEffect) {
    auto port = b_.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    const auto before = record_of(b_, a_id_);

    const std::optional<std::string> outcome = stranger_session(*port, b_id_);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->rfind("io: ", 0), 0u) << *outcome;  // closed, never confirmed
    EXPECT_TRUE(inbox_items(b_).empty());
    EXPECT_EQ(record_of(b_, a_id_), before);
    EXPECT_TRUE(b_.shell.events().empty() ||
                b_.shell.events().back().first != yol::delivery::kInboxReceivedEvent);
}

TEST_F(Direct, APeerThatDoesNotConfirmIsNotDelivered) {
    // Bob's key at an address that takes the vault silently, as an older installation would.
    yol::KeyPair bob_like = yol::test::random_key_pair();
    SilentResponder old(bob_like);
    stores::StoredPeer rec = *record_of(a_, b_id_);
    rec.id = yol::hex_encode(bob_like.public_key);
    rec.static_pk = yol::base64url_encode(bob_like.public_key);
    rec.last_addrs = {old.addr()};
    rec.relays.reset();  // an older installation never tells its relays, and is never told ours
    ASSERT_TRUE(a_.peers.store.with([&](stores::PeerStore& s) { s.upsert_peer(rec); }));

    auto direct = a_.run("pairing_send_vault", vault_args(rec.id, "{}"));
    EXPECT_EQ(direct.error.rfind("not confirmed by the peer: ", 0), 0u) << show(direct);
    const auto got = old.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<pp::ListenAddrs>(got[0]));
    EXPECT_EQ(std::get<pp::VaultTransfer>(got[1]).vault_bytes, (std::vector<std::uint8_t>{'{', '}'}));
}

TEST_F(Direct, WithoutConfirmationTheVaultGoesThroughTheRelay) {
    yol::test::RelayEnv env;
    env.relay.reply_with(yol::relay::DeliverResult{yol::relay::Bytes(16, 0xab)});
    const struct {
        const char* what;
        std::vector<std::string> addrs;
        const char* direct_error;
    } cases[] = {
        {"no address known", {}, "could not reach any peer address: no addrs"},
        {"nobody listens", {loopback(kept_port(b_))}, "could not reach any peer address: 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(a_.peers.store.with([&](stores::PeerStore& s) { s.find_peer(b_id_)->last_addrs = c.addrs; }));
        auto sent = a_.run("deliver_vault", vault_args(b_id_, "{}"));
        ASSERT_TRUE(sent.ok) << c.what << ": " << show(sent);
        EXPECT_EQ(sent.value["way"], "relay") << c.what;
        EXPECT_EQ(sent.value["envelope_id"], yol::hex_encode(yol::relay::Bytes(16, 0xab)));
        EXPECT_EQ(sent.value["direct_error"].get<std::string>().rfind(c.direct_error, 0), 0u)
            << c.what << ": " << sent.value.dump();
    }
    EXPECT_EQ(env.relay.accepted(), 2u);
    EXPECT_EQ(a_.run("deliver_vault", vault_args(std::string(64, 'c'), "{}")).error,
              "unknown peer: " + std::string(64, 'c'));
}

TEST_F(Direct, FailuresTheRelayCannotMendAreReturnedWithoutTryingIt) {
    yol::test::RelayEnv env;
    env.relay.reply_with(yol::relay::DeliverResult{yol::relay::Bytes(16, 0xab)});
    auto port = b_.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    stores::StoredPeer short_key = *record_of(a_, b_id_);
    short_key.id = std::string(64, 'd');
    short_key.static_pk = yol::base64url_encode(std::vector<std::uint8_t>(31, 7));
    ASSERT_TRUE(a_.peers.store.with([&](stores::PeerStore& s) { s.upsert_peer(short_key); }));

    const struct {
        std::string peer;
        std::string vault;
        std::string error_prefix;
    } cases[] = {
        {std::string(64, 'c'), "{}", "unknown peer: " + std::string(64, 'c')},
        {short_key.id, "{}", "peer static_pk wrong length: 31"},
        {b_id_, std::string(noise::kMaxMessageBody + 1, 'v'), "transport message too large: "},
    };
    for (const auto& c : cases) {
        auto sent = a_.run("deliver_vault", vault_args(c.peer, c.vault));
        ASSERT_FALSE(sent.ok) << c.error_prefix;
        EXPECT_EQ(sent.error.rfind(c.error_prefix, 0), 0u) << sent.error;
    }
    // A broken lock on the peer store.
    EXPECT_THROW((void)a_.peers.store.with([](stores::PeerStore&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(a_.run("deliver_vault", vault_args(b_id_, "{}")).error,
              "peer store mutex poisoned: poisoned lock: another task failed inside");
    EXPECT_EQ(env.relay.accepted(), 0u);
}

TEST(DirectReceiver, ReadsTheIdentitySecretFromTheKeystoreOncePerRun) {
    ScopedEnv advertise{"YOL_ADVERTISE_ADDR", "127.0.0.1"};
    AppHarness h;
    auto keystore = std::make_shared<CountingKeystore>();
    // An identity from an earlier run: its secret is in the keystore only.
    const KeyPair own = yol::test::random_key_pair();
    stores::OwnIdentity stored{yol::base64url_encode(own.public_key), "", "Bob", "desk", "2024-01-01T00:00:00Z"};
    ASSERT_TRUE(keystore->store_secret(stored, own.secret_key));
    h.peers.keystore = keystore;
    ASSERT_TRUE(h.peers.store.with([&](stores::PeerStore& s) { s.own_identity = stored; }));

    auto port = h.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    const std::string own_hex = yol::hex_encode(own.public_key);
    for (int i = 0; i < 3; ++i) {
        const auto outcome = stranger_session(*port, own_hex);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->rfind("io: ", 0), 0u) << *outcome;  // the handshake worked: the key was there
    }
    EXPECT_EQ(h.run("pairing_own_public_hex").value, own_hex);
    EXPECT_EQ(keystore->loads(), 1);
}

TEST(DirectPort, AFirstStartWritesNothingAndTheRunningPortIsTheOneKept) {
    AppHarness fresh;
    const auto dir = fresh.app->data_dir();
    std::filesystem::remove_all(dir);
    auto port = fresh.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    EXPECT_FALSE(std::filesystem::exists(dir)) << "start-up leaves the data directory alone";
    // Told to a peer (pairing): the port the receiver already listens on is the one kept.
    auto kept = yol::delivery::ensure_direct_port(fresh.app->delivery());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, *port);
    EXPECT_EQ(yol::delivery::load_direct_port(dir), *port);
}

TEST_F(Direct, AnUnpairNoticeReachesAPeerOnTheLanWithNoRelay) {
    ASSERT_TRUE(a_.app->delivery().start_receiver()) << "Alice online";
    ASSERT_TRUE(b_.run("pairing_unpair", {{"peerId", a_id_}}).ok);
    // Told in the background, over a connection of its own; the event follows the saved mark.
    const auto removed_events = [&] {
        std::vector<Json> removed;
        for (const auto& [name, payload] : a_.shell.events())
            if (name == yol::delivery::kPeerRemovedEvent) removed.push_back(payload);
        return removed;
    };
    for (int i = 0; i < 500 && removed_events().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(record_of(a_, b_id_)->removed_by_peer_at);
    const auto removed = removed_events();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], (Json{{"peer_id", b_id_}, {"peer_name", "Bob"}, {"text", "Bob removed this pairing"}}));
    EXPECT_EQ(show(a_.run("pairing_send_vault", vault_args(b_id_, "{}"))), "error Bob removed this pairing");
}

TEST_F(Direct, ThePortIsKeptAndMovesOnlyWhenTaken) {
    const std::uint16_t first = kept_port(b_);
    {
        auto port = b_.app->delivery().start_receiver();
        ASSERT_TRUE(port) << port.error();
        EXPECT_EQ(*port, first);
    }
    // Something else holds the port now: another one is taken and kept.
    asio::io_context ctx;
    tcp::acceptor squatter(ctx, {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(yol::delivery::save_direct_port(a_.app->data_dir(), squatter.local_endpoint().port()));
    auto moved = a_.app->delivery().start_receiver();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE(*moved, squatter.local_endpoint().port());
    EXPECT_EQ(kept_port(a_), *moved);
}

}  // namespace

namespace {

TEST_F(Direct, ARelayCopyOfADirectVaultIsNotStoredTwice) {
    auto port = b_.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    const std::string vault = R"({"ct":"once"})";
    ASSERT_TRUE(a_.run("deliver_vault", vault_args(b_id_, vault)).ok);
    const Json direct = inbox_items(b_).at(0);

    // The sender gave up waiting for the confirmation and deposited the same vault.
    yol::test::RelayEnv env;
    auto payloads = yol::delivery::vault_payloads("v.vault.json", std::nullopt, direct["sent_at"].get<std::uint64_t>(),
                                             std::vector<std::uint8_t>(vault.begin(), vault.end()), "t");
    ASSERT_TRUE(payloads);
    Key32 a_key{};
    (void)yol::hex_decode_into(a_id_, a_key);
    yol::relay::FetchResult box;
    box.envelopes = {{yol::test::id_bytes(1), yol::relay::Bytes(a_key.begin(), a_key.end()),
                      yol::relay::Bytes(payloads->at(0).begin(), payloads->at(0).end()), 1}};
    env.relay.script([box](const yol::relay::Bytes& raw) -> std::optional<yol::relay::Bytes> {
        auto m = yol::relay::decode_relay_message(raw);
        if (m && std::holds_alternative<yol::relay::Fetch>(*m)) return yol::relay::encode_relay_message(box);
        return yol::relay::encode_relay_message(yol::relay::AckResult{1});
    });
    auto synced = b_.run("inbox_sync");
    ASSERT_TRUE(synced.ok) << show(synced);
    EXPECT_EQ(synced.value["duplicates"], 1);
    EXPECT_EQ(synced.value["vaults"], 0);
    EXPECT_EQ(inbox_items(b_).size(), 1u);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A connection from `source` (in 127.0.0.0/8) to the receiver that never says a word.
tcp::socket idle_connection(asio::io_context& io, const std::string& source, std::uint16_t port) {
    tcp::socket s(io);
    asio::error_code ec;
    s.open(tcp::v4(), ec);
    if (!ec) s.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0), ec);
    EXPECT_FALSE(ec) << source << ": " << ec.message();
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    EXPECT_FALSE(ec) << source << ": " << ec.message();
    return s;
}

// True once the far side has closed the connection, waiting at most `limit`.
bool closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    asio::error_code ignored;
    s.non_blocking(true, ignored);
    for (;;) {
        char c = 0;
        asio::error_code ec;
        s.read_some(asio::buffer(&c, 1), ec);
        if (ec != asio::error::would_block) return bool(ec);  // a byte is no close
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::size_t count_closed(const std::vector<tcp::socket*>& sockets, std::chrono::milliseconds limit) {
    std::size_t n = 0;
    for (auto* s : sockets) n += closed_within(*s, limit) ? 1 : 0;
    return n;
}

TEST_F(Direct, StrangersHoldingUnfinishedHandshakesDoNotShutOutAPairedSender) {
    b_.app->delivery().direct_limits() = {.max_connections = 8,
                                          .max_handshakes_per_address = 2,
                                          .handshake_timeout = 1500ms,
                                          .busy_handshake_timeout = 1500ms};
    auto port = b_.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    // Five addresses open four connections each and never start the handshake.
    asio::io_context io;
    std::vector<tcp::socket> idle;
    for (int a = 2; a <= 6; ++a)
        for (int i = 0; i < 4; ++i) idle.push_back(idle_connection(io, "127.0.0." + std::to_string(a), *port));
    std::this_thread::sleep_for(400ms);
    // Two of each address's four are over its share; the fifth address pushes out the two oldest.
    std::vector<tcp::socket*> idle_sockets;
    for (auto& s : idle) idle_sockets.push_back(&s);
    EXPECT_EQ(count_closed(idle_sockets, 0ms), 12u);

    // Every place is held by an unfinished handshake: a paired sender still gets through.
    auto sent = a_.run("deliver_vault", vault_args(b_id_, "{}"));
    ASSERT_TRUE(sent.ok) << show(sent);
    EXPECT_EQ(sent.value["way"], "direct") << sent.value.dump();
    EXPECT_EQ(inbox_items(b_).size(), 1u);

    // The rest run out of handshake time.
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    std::size_t closed = 0;
    for (auto& s : idle) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        closed += closed_within(s, std::max(left, 0ms)) ? 1 : 0;
    }
    EXPECT_EQ(closed, idle.size());
}

TEST_F(Direct, APairedDeviceHoldsOnlyItsShareOfChannels) {
    auto port = b_.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    auto alice = yol::app::stored_key_pair(a_.peers);
    ASSERT_TRUE(alice && *alice);
    Key32 bob{};
    ASSERT_FALSE(yol::hex_decode_into(b_id_, bob));

    // Alice's device (lost, say) opens six channels and sends nothing on them.
    asio::io_context ctx;
    std::vector<noise::SecureChannel> channels;
    auto open = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) {
            tcp::socket s(ctx);
            auto conn = s.async_connect({asio::ip::address_v4::loopback(), *port}, asio::use_awaitable);
            co_await std::move(conn);
            auto hs = noise::initiator_handshake(std::move(s), **alice, bob);
            auto channel = co_await std::move(hs);
            if (channel) channels.push_back(std::move(*channel));
        }
    };
    asio::co_spawn(ctx, open(), asio::detached);
    ctx.run();
    ASSERT_EQ(channels.size(), 6u);
    std::vector<tcp::socket*> sockets;
    for (auto& c : channels) sockets.push_back(&c.socket());
    EXPECT_EQ(count_closed(sockets, 500ms), 2u) << "four channels at once per device";

    channels.clear();
    std::this_thread::sleep_for(200ms);
    // Closed channels give their share back.
    auto sent = a_.run("deliver_vault", vault_args(b_id_, "{}"));
    ASSERT_TRUE(sent.ok) << show(sent);
    EXPECT_EQ(sent.value["way"], "direct");
}

TEST_F(Direct, AVaultTheInboxHasNoRoomForIsNotConfirmedAndTheUserIsTold) {
    b_.app->delivery().inbox().limits.min_free_disk_bytes = UINT64_MAX / 2;  // read when the inbox loads
    auto port = b_.app->delivery().start_receiver();
    ASSERT_TRUE(port) << port.error();
    auto sent = a_.run("pairing_send_vault", vault_args(b_id_, "{}"));
    EXPECT_EQ(sent.error.rfind("not confirmed by the peer: ", 0), 0u) << show(sent);
    EXPECT_TRUE(inbox_items(b_).empty());
    const auto events = b_.shell.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, yol::delivery::kInboxNoRoomEvent);
    EXPECT_EQ(events.back().second["reason"], "disk");
    EXPECT_EQ(events.back().second["code"], "storage_full");
    EXPECT_EQ(events.back().second["sender_name"], "Alice");
    EXPECT_EQ(events.back().second["text"].get<std::string>().rfind("The disk is nearly full", 0), 0u);
}

}  // namespace

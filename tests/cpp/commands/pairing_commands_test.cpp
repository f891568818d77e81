// Pairing two Apps over 127.0.0.1, the invite preview, and direct vault sending to a test
// responder. Every listener binds 127.0.0.1 (YOL_ADVERTISE_ADDR).
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "yol/delivery/local_addrs.hpp"
#include "yol/delivery/peer_addrs.hpp"
#include "support/app_fixture.hpp"
#include "yol/noise/channel.hpp"
#include "yol/base/encoding.hpp"
#include "yol/pairing/invite.hpp"
#include "yol/pairing/message_io.hpp"
#include "yol/identity/safety_number.hpp"
#include "yol/base/socket_addr.hpp"

namespace {

using namespace yol;
using namespace yol::noise;
using namespace yol::identity;
using namespace yol::stores;
using namespace yol::pairing;
using yol::app::CommandResult;
using yol::test::AppHarness;
using yol::test::FakeShell;
using yol::test::read_file;
using yol::test::ScopedEnv;
using yol::test::show;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

// Port 0 lets the system pick a free port, so each acceptor bound to this endpoint gets its own;
// the real number is read back through local_endpoint().
const tcp::endpoint kLoopbackAny(asio::ip::address_v4::loopback(), 0);

// Any 32 random bytes serve as the secret, because libsodium clamps the scalar itself when it
// derives the public key.
KeyPair random_keypair() {
    KeyPair kp;
    randombytes_buf(kp.secret_key.data(), kp.secret_key.size());
    crypto_scalarmult_base(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A port on 127.0.0.1 that refuses connections (bound once, then released).
std::uint16_t closed_port() {
    // Returning destroys the acceptor and frees the port. Nothing reserves the number afterwards,
    // so callers rely on it staying unused while the test runs.
    asio::io_context ctx;
    tcp::acceptor a(ctx, kLoopbackAny);
    return a.local_endpoint().port();
}

// A listener that never accepts: tells whether a connection reached it.
class QuietListener {
public:
    // The kernel completes incoming connections into the listen backlog without an accept, so a
    // client sees an ordinary connect. Non-blocking mode makes reached() answer at once when that
    // backlog is empty.
    QuietListener() : acceptor_(ctx_, kLoopbackAny) { acceptor_.non_blocking(true); }
    std::string addr() const { return loopback(acceptor_.local_endpoint().port()); }
    // Takes one queued connection if there is one, so a true result uses it up. Call it after the
    // action under test has returned, since it does not wait for a late connection.
    bool reached() {
        asio::error_code ec;
        tcp::socket s(ctx_);
        acceptor_.accept(s, ec);
        return !ec;
    }

private:
    // The context is declared before the acceptor because the acceptor is built on it and must be
    // destroyed first.
    asio::io_context ctx_;
    tcp::acceptor acceptor_;
};

// One Noise responder outside any App: the initiator's key, the addresses it tells and the
// message it sends (a vault is confirmed, as the direct receiver does).
class TestResponder {
public:
    // What serve() managed to collect before it stopped. `message` is set only when a message
    // other than ListenAddrs arrived; otherwise `error` says which step failed. `remote` stays all
    // zero until the handshake has succeeded.
    struct Received {
        Key32 remote{};
        std::vector<std::string> told;  // the sender's ListenAddrs
        std::optional<YolMessage> message;
        std::string error;
    };

    // The acceptor is already listening when the body runs, so addr() can be used right after
    // construction. The coroutine is spawned before the thread starts because run() returns
    // immediately when the context has no work.
    explicit TestResponder(KeyPair own) : own_(std::move(own)), acceptor_(ctx_, kLoopbackAny) {
        asio::co_spawn(ctx_, serve(this), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    // stop() makes run() return even if serve() is still waiting for a connection. The join must
    // follow, because destroying a joinable std::thread terminates the program and the thread
    // still uses the members.
    ~TestResponder() {
        ctx_.stop();
        thread_.join();
    }

    std::string addr() const { return loopback(acceptor_.local_endpoint().port()); }
    const Key32& public_key() const { return own_.public_key; }
    // Fails the test when nothing arrives in time.
    Received received() {
        // A promise hands out its future once, so this can be called once per responder. On a
        // timeout the returned value has no message, and a caller's check of `message` fails as
        // well.
        auto f = done_.get_future();
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "test responder got nothing";
            return {};
        }
        return f.get();
    }

private:
    // Handles exactly one connection and then ends. Accept, handshake and receive failures are
    // stored in `r` as text instead of leaving early, so all of these paths meet at the single
    // set_value() at the bottom. It works on `self` from the context's thread, which the
    // destructor joins before the members go away.
    static asio::awaitable<void> serve(TestResponder* self) {
        Received r;
        // as_tuple delivers the error code and the socket as a value. A failed accept therefore
        // becomes r.error rather than an exception that would skip set_value() and leave
        // received() waiting for its full timeout.
        auto accept = self->acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        auto accepted = co_await std::move(accept);
        if (std::get<0>(accepted)) {
            r.error = "accept failed";
        } else {
            auto handshake = responder_handshake(std::move(std::get<1>(accepted)), self->own_);
            auto channel = co_await std::move(handshake);
            if (!channel) {
                r.error = channel.error().text();
            } else {
                // The static key the initiator proved in the handshake, kept even if receiving a
                // message then fails.
                r.remote = channel->remote_static();
                // Where the sender listens comes first; then the message, which is confirmed.
                for (;;) {
                    auto recv = recv_message(*channel);
                    auto got = co_await std::move(recv);
                    if (!got) {
                        r.error = got.error().text();
                        break;
                    }
                    // An address announcement does not end the exchange: it is recorded and the
                    // next message is read. If several came, the last would win.
                    if (auto* told = std::get_if<ListenAddrs>(&*got)) {
                        r.told = told->addrs;
                        continue;
                    }
                    if (auto* vault = std::get_if<VaultTransfer>(&*got)) {
                        // The confirmation carries the number of bytes received, 200000 for the
                        // large vault below. Without it the sending command would not report
                        // success.
                        const YolMessage confirm = VaultReceived{vault->vault_bytes.size()};
                        auto send = send_message(*channel, confirm);
                        (void)co_await std::move(send);
                    }
                    // `told` and `vault` point into `got`, so it is moved out only after their
                    // last use.
                    r.message = std::move(*got);
                    break;
                }
            }
        }
        self->done_.set_value(std::move(r));
    }

    KeyPair own_;
    asio::io_context ctx_;
    tcp::acceptor acceptor_;
    std::promise<Received> done_;
    std::thread thread_;
};

// The shell's "pairing://complete" events (the others tell panels of changed peers).
std::vector<std::pair<std::string, Json>> pairing_events(const FakeShell& shell) {
    // `events` is a local copy, so filtering leaves the shell's own record intact. The order is
    // kept: element 0 is the earliest pairing event.
    auto events = shell.events();
    std::erase_if(events, [](const auto& e) { return e.first != "pairing://complete"; });
    return events;
}

// Waits for the n-th pairing event (fails the test after 10 s).
std::vector<std::pair<std::string, Json>> wait_events(const FakeShell& shell, std::size_t n) {
    // The events come from a background task, so they have to be polled for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pairing_events(shell).size() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto events = pairing_events(shell);
    // This records a failure but does not stop the test, so after a timeout the result can be
    // shorter than n. More than n events are accepted too; a test that needs an exact number
    // checks the size itself.
    EXPECT_GE(events.size(), n) << "no pairing event";
    return events;
}

// The event comes just before its task ends: wait for the count to settle.
bool wait_background_count(const yol::app::App& app, std::size_t n) {
    // Waits for exactly n, not for at most n. With two cards shown and one paired, the count falls
    // from 2 to 1 and stays there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app.background_count() != n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return app.background_count() == n;
}

std::string own_hex(AppHarness& h) {
    auto r = h.run("pairing_own_public_hex");
    EXPECT_TRUE(r.ok) << show(r);
    return r.ok ? r.value.get<std::string>() : "";
}

// Reads the file on disk instead of asking a command, so the tests see what was really saved. The
// app's own identity is kept in the same file, beside this array.
Json stored_peers(const AppHarness& h) { return Json::parse(read_file(h.peers.path))["peers"]; }

void add_peer(AppHarness& h, StoredPeer peer) {
    // A fatal assertion in a helper leaves only the helper; the calling test goes on, already
    // marked as failed.
    auto set = h.peers.store.with([&](PeerStore& s) { s.upsert_peer(std::move(peer)); });
    ASSERT_TRUE(set);
}

// The id is the key in hex and static_pk is the same key in base64url. A test that wants a broken
// record overwrites static_pk and leaves the id, so the peer is still found. The two times are
// plain markers, not real timestamps.
StoredPeer peer_record(const Key32& key, std::vector<std::string> addrs) {
    return {hex_encode(key), "Carol", "desk", base64url_encode(key), "t0", "t0", Trust::Unverified, std::move(addrs)};
}

class Pairing : public ::testing::Test {
protected:
    // Declared first, so it is constructed before either harness and destroyed after both: the
    // address override is in place for their whole life.
    ScopedEnv advertise_{"YOL_ADVERTISE_ADDR", "127.0.0.1"};
    AppHarness a_, b_;

    // Each call starts another background listener on its own port and leaves earlier cards
    // waiting, so a test that calls it twice has two tasks to account for.
    Json show_qr(AppHarness& h, const std::string& name, const std::string& device) {
        auto r = h.run("pairing_show_qr", {{"name", name}, {"device", device}});
        EXPECT_TRUE(r.ok) << show(r);
        return r.value;
    }
    // The result is returned unchecked because several tests expect a refusal. Success here means
    // the accepting side is done; the card's side may still be finishing, so tests look at its
    // outcome through wait_events().
    CommandResult accept(AppHarness& h, const std::string& qr, const std::string& name = "Bob",
                         const std::string& device = "phone") {
        return h.run("pairing_accept_invite", {{"qrText", qr}, {"ownName", name}, {"ownDevice", device}});
    }
    // An invite carrying A's key (or `key`) and the given addresses.
    std::string invite_text(const Key32& key, std::vector<std::string> addrs) {
        // Building the invite by hand lets a test pair a real card's key with addresses the card
        // never advertised, or a live address with a foreign key.
        auto invite = create_invite(key, "Alice", "laptop", std::move(addrs));
        EXPECT_TRUE(invite) << invite.error().text();
        auto text = encode_invite(*invite);
        EXPECT_TRUE(text) << text.error().text();
        return *text;
    }
    // The copy does no length check, so the hex must decode to no more bytes than Key32 holds. The
    // callers pass keys reported by the apps themselves.
    Key32 key_of(const std::string& hex) {
        auto bytes = hex_decode(hex);
        Key32 k{};
        std::copy(bytes->begin(), bytes->end(), k.begin());
        return k;
    }
};

TEST_F(Pairing, TwoAppsPairAndBothStoresHoldEachOther) {
    Json first = show_qr(a_, "Alice", "laptop");
    Json second = show_qr(a_, "Alice", "laptop");
    EXPECT_NE(first["listen_port"], second["listen_port"]);
    EXPECT_EQ(a_.app->background_count(), 2u);
    const std::string a_hex = first["own_public_hex"];
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
    // error checks in these tests use the same form.
    EXPECT_EQ(first["qr_svg"].get<std::string>().rfind("<svg xmlns=", 0), 0u);

    auto preview = b_.run("pairing_preview_invite", {{"qrText", first["qr_text"]}});
    ASSERT_TRUE(preview.ok) << show(preview);
    // The expiry time is chosen when the card is made, so the expected value is taken from the
    // invite itself.
    auto decoded = decode_invite(first["qr_text"].get<std::string>());
    ASSERT_TRUE(decoded);
    const std::string a_addr = loopback(first["listen_port"].get<std::uint16_t>());
    // Comparing dumps of an ordered_json checks the order of the fields as well as their values.
    EXPECT_EQ(preview.value.dump(), Json({{"name", "Alice"},
                                          {"device", "laptop"},
                                          {"public_hex", a_hex},
                                          {"addrs", {a_addr}},
                                          {"expires_at", decoded->expires_at}})
                                        .dump());
    EXPECT_FALSE(std::filesystem::exists(b_.peers.path)) << "preview touches no store";

    // The first card still pairs after a second one was shown.
    auto paired = accept(b_, first["qr_text"]);
    ASSERT_TRUE(paired.ok) << show(paired);
    const std::string b_hex = own_hex(b_);
    const std::string safety = safety_number(key_of(a_hex), key_of(b_hex));
    EXPECT_EQ(paired.value.dump(), Json({{"id", a_hex},
                                         {"peer_name", "Alice"},
                                         {"peer_device", "laptop"},
                                         {"safety_number", safety},
                                         {"peer_addrs", {a_addr}}})
                                       .dump());

    // Both sides tell their panels of the new peer; the card's side then reports the card.
    EXPECT_EQ(b_.shell.events(), (std::vector<std::pair<std::string, Json>>{{"identity://changed", Json{{"cause", "paired"}}}}));
    // accept() can return before A has stored the peer and reported it, so A's events need a wait,
    // while B's could be compared directly.
    auto events = wait_events(a_.shell, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(a_.shell.events().front(), (std::pair<std::string, Json>{"identity://changed", Json{{"cause", "paired"}}}));
    // Here peer_addrs is empty, whereas B's result lists the address from the invite. The address
    // A keeps for B is checked in the store further down.
    EXPECT_EQ(events[0].second.dump(), Json({{"status", "ok"},
                                             {"peer",
                                              {{"id", b_hex},
                                               {"peer_name", "Bob"},
                                               {"peer_device", "phone"},
                                               {"safety_number", safety},
                                               {"peer_addrs", Json::array()}}}})
                                           .dump());
    // The second card's listener is still waiting.
    EXPECT_TRUE(wait_background_count(*a_.app, 1));

    Json on_a = stored_peers(a_), on_b = stored_peers(b_);
    ASSERT_EQ(on_a.size(), 1u);
    ASSERT_EQ(on_b.size(), 1u);
    EXPECT_EQ(on_a[0]["id"], b_hex);
    EXPECT_EQ(on_a[0]["name"], "Bob");
    EXPECT_EQ(on_a[0]["static_pk"], base64url_encode(key_of(b_hex)));
    // Each side keeps where the other listens for paired devices (not the card's listener).
    const auto kept = [](AppHarness& h) { return loopback(*yol::delivery::load_direct_port(h.app->data_dir())); };
    EXPECT_EQ(on_a[0]["last_addrs"], Json::array({kept(b_)}));
    EXPECT_EQ(on_a[0]["trust"], "unverified");
    EXPECT_EQ(on_b[0]["id"], a_hex);
    EXPECT_EQ(on_b[0]["device"], "laptop");
    EXPECT_EQ(on_b[0]["last_addrs"], Json::array({kept(a_)}));
    // A first pairing gives both fields the same time; they part only when the peer is paired
    // again, as the re-pairing test shows.
    EXPECT_EQ(on_b[0]["paired_at"], on_b[0]["last_seen_at"]);

    // Each app computes the number with its own key as "ours" and the other's as "theirs". Equal
    // results show that it does not depend on which side asks, which is what lets two people
    // compare it.
    auto sn_a = a_.run("pairing_safety_number", {{"peerId", b_hex}});
    auto sn_b = b_.run("pairing_safety_number", {{"peerId", a_hex}});
    EXPECT_EQ(sn_a.value, safety);
    EXPECT_EQ(sn_b.value, safety);

    // The consumed card no longer listens.
    asio::io_context ctx;
    tcp::socket probe(ctx);
    asio::error_code ec;
    // The error_code overload is used because a refusal is the expected outcome and the other
    // overload would throw.
    probe.connect({asio::ip::address_v4::loopback(), first["listen_port"].get<std::uint16_t>()}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);

    // Nothing listens there while B's receiver is not running.
    auto send = a_.run("pairing_send_vault", {{"peerId", b_hex}, {"vaultBytes", {1, 2}}, {"filename", "v.json"}});
    // Only the prefix is compared, since what follows the address is the reason for the failed
    // connection.
    EXPECT_EQ(send.error.rfind("could not reach any peer address: " + kept(b_) + ": ", 0), 0u) << show(send);
}

TEST_F(Pairing, AcceptTriesAdvertisedAddressesInOrder) {
    Json card = show_qr(a_, "Alice", "laptop");
    const Key32 a_key = key_of(card["own_public_hex"]);
    const std::string live = loopback(card["listen_port"].get<std::uint16_t>());
    const std::string refused1 = loopback(closed_port()), refused2 = loopback(closed_port());

    auto both_refuse = accept(b_, invite_text(a_key, {refused1, refused2}));
    // The error names the last address, refused2, which shows that the first refusal did not end
    // the search.
    EXPECT_EQ(both_refuse.error.rfind("could not connect to any advertised address: " + refused2 + ": ", 0), 0u)
        << show(both_refuse);
    EXPECT_TRUE(stored_peers(b_).empty());

    // The same card can be used again because the previous invite never led to its port.
    auto second_answers = accept(b_, invite_text(a_key, {refused1, live}));
    ASSERT_TRUE(second_answers.ok) << show(second_answers);
    // The result lists all the invite's addresses in their order, not just the one that answered.
    EXPECT_EQ(second_answers.value["peer_addrs"], Json::array({refused1, live}));
    EXPECT_EQ(wait_events(a_.shell, 1)[0].second["status"], "ok");
}

TEST_F(Pairing, ResponderWithAnotherKeyFailsTheHandshakeAndNothingElseIsTried) {
    Json card = show_qr(a_, "Alice", "laptop");
    QuietListener next;
    const std::string live = loopback(card["listen_port"].get<std::uint16_t>());

    // The first address is the live card, so the connection succeeds, but the invite names a
    // different key and the handshake cannot. Only a failed connection moves on to the next
    // address; a failed handshake ends the attempt.
    auto r = accept(b_, invite_text(random_keypair().public_key, {live, next.addr()}));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("io: ", 0), 0u) << r.error;
    // Checked after accept() has returned, so any connection to the second address would already
    // be in the backlog.
    EXPECT_FALSE(next.reached());
    EXPECT_TRUE(stored_peers(b_).empty());
    // The card is not used up by it (see the port-scan case below).
    EXPECT_TRUE(a_.shell.events().empty());
    EXPECT_EQ(a_.run("pairing_qr_status").value["state"], "waiting");
}

TEST_F(Pairing, FailedHandshakesDoNotUseUpTheCard) {
    Json card = show_qr(a_, "Alice", "laptop");
    const auto port = card["listen_port"].get<std::uint16_t>();
    asio::io_context ctx;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    // A port scan: connect and close.
    {
        tcp::socket quitter(ctx);
        quitter.connect(at);
    }
    // Garbage where the first handshake message belongs, then close.
    {
        tcp::socket noise(ctx);
        noise.connect(at);
        const std::uint8_t junk[] = {0x00, 0x30, 'n', 'o', 't', ' ', 'n', 'o', 'i', 's', 'e'};
        asio::write(noise, asio::buffer(junk));
        // Closing only the sending half tells the card that no more bytes follow, while the socket
        // can still be read below.
        noise.shutdown(tcp::socket::shutdown_send);
        std::uint8_t sink[64];
        asio::error_code ec;
        (void)noise.read_some(asio::buffer(sink), ec);  // the card hangs up
    }
    // Still listening, nothing reported, and the real device pairs on the same card.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The absence of an event cannot be polled for, so the pause above gives a wrong report time
    // to appear. The count of 1 then shows that the listener's task survived both failures.
    EXPECT_TRUE(a_.shell.events().empty());
    EXPECT_EQ(a_.app->background_count(), 1u);
    auto paired = accept(b_, card["qr_text"]);
    ASSERT_TRUE(paired.ok) << show(paired);
    auto events = wait_events(a_.shell, 1);
    EXPECT_EQ(events[0].second["status"], "ok");
    // Waits for the listener's task to end before the port is probed; otherwise the probe could
    // still find it open.
    EXPECT_TRUE(a_.app->wait_background(std::chrono::seconds(5)));

    tcp::socket again(ctx);
    asio::error_code ec;
    again.connect(at, ec);
    EXPECT_EQ(ec, asio::error::connection_refused) << "one pairing per card";
}

TEST_F(Pairing, VaultSentToAWaitingCardIsNotAPairing) {
    Json card = show_qr(a_, "Alice", "laptop");
    // B never paired with A here. The record is written by hand and points at the card's listener,
    // so the vault goes there and not to A's receiver for paired devices.
    add_peer(b_, peer_record(key_of(card["own_public_hex"]), {loopback(card["listen_port"].get<std::uint16_t>())}));
    auto sent = b_.run("pairing_send_vault", {{"peerId", card["own_public_hex"]},
                                              {"vaultBytes", {123, 125}},
                                              {"filename", "v.json"},
                                              {"note", nullptr}});
    // The card takes no vault, so it is not reported as delivered.
    EXPECT_EQ(sent.error.rfind("not confirmed by the peer: ", 0), 0u) << show(sent);
    auto events = wait_events(a_.shell, 1);
    // The handshake succeeded this time and the wrong kind of message followed, which ends the
    // card with an error. A failed handshake, by contrast, leaves it waiting.
    EXPECT_EQ(events[0].second["status"], "error");
    EXPECT_EQ(events[0].second["error"].get<std::string>().rfind("expected Identity, got ", 0), 0u)
        << events[0].second.dump();
    EXPECT_TRUE(stored_peers(a_).empty());
}

TEST_F(Pairing, ShowQrSavesNameAndDeviceEvenWhenTheInviteIsRefused) {
    Json card = show_qr(a_, "Alice", "laptop");
    // The empty device is refused while the invite is made, yet the checks below find both new
    // values in the file: the identity is saved first.
    auto r = a_.run("pairing_show_qr", {{"name", "Alicia"}, {"device", ""}});
    EXPECT_EQ(r.error, "malformed invite: device must be non-empty");
    EXPECT_EQ(a_.app->background_count(), 1u) << "no listener is left behind";

    Json identity = Json::parse(read_file(a_.peers.path))["own_identity"];
    EXPECT_EQ(identity["name"], "Alicia");
    EXPECT_EQ(identity["device"], "");
    // Changing the name and device keeps the key, so peers that already know this app still
    // recognise it.
    EXPECT_EQ(hex_encode(*base64url_decode(identity["public"].get<std::string>())), card["own_public_hex"]);
}

TEST_F(Pairing, AcceptKeepsAnExistingIdentitysNameAndDevice) {
    Json card = show_qr(a_, "Alice", "laptop");
    // Asking for the public key creates an identity with an empty name and device if there is
    // none. That makes B's identity an existing one by the time it accepts the card.
    ASSERT_TRUE(b_.run("pairing_own_public_hex").ok);
    ASSERT_TRUE(accept(b_, card["qr_text"], "Bob", "phone").ok);
    Json identity = Json::parse(read_file(b_.peers.path))["own_identity"];
    EXPECT_EQ(identity["name"], "");
    EXPECT_EQ(identity["device"], "");
    // What the responder stores is what the initiator sent.
    wait_events(a_.shell, 1);
    // "Bob" reaches A in the pairing exchange, although B's own file keeps its empty name.
    EXPECT_EQ(stored_peers(a_)[0]["name"], "Bob");
}

TEST_F(Pairing, ExpiredInviteIsRefusedBeforeAnythingHappens) {
    auto invite = create_invite(random_keypair().public_key, "Alice", "laptop", {"127.0.0.1:9"});
    ASSERT_TRUE(invite);
    // The expiry is overwritten after creation, and encoding does not object to a past time, so
    // the refusal has to come from the commands that read the invite.
    invite->expires_at = "2000-01-01T00:00:00.000000000Z";
    auto text = encode_invite(*invite);
    ASSERT_TRUE(text);
    const std::string expected = "invite expired at 2000-01-01T00:00:00.000000000Z";
    EXPECT_EQ(b_.run("pairing_preview_invite", {{"qrText", *text}}).error, expected);
    EXPECT_EQ(accept(b_, *text).error, expected);
    // This text is both expired and malformed, and the format error is the one reported: decoding
    // comes before the expiry check.
    EXPECT_EQ(b_.run("pairing_preview_invite", {{"qrText", *text + "="}}).error.rfind("malformed invite: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(b_.peers.path)) << "no identity is created for a refused invite";
}

TEST_F(Pairing, RepairingKeepsTrustAndFirstPairingTime) {
    Json card = show_qr(a_, "Alice", "laptop");
    ASSERT_TRUE(accept(b_, card["qr_text"]).ok);
    const std::string a_hex = card["own_public_hex"];
    // A new peer starts as "unverified", so it is verified first; otherwise a re-pairing that
    // reset the trust would go unnoticed.
    ASSERT_TRUE(b_.run("pairing_verify_peer", {{"peerId", a_hex}}).ok);
    const Json before = stored_peers(b_)[0];

    // The changed name and device tell the two kinds of field apart: these are replaced by the new
    // pairing, while trust and paired_at must survive it.
    Json again = show_qr(a_, "Alice2", "tablet");
    ASSERT_TRUE(accept(b_, again["qr_text"]).ok);
    Json after = stored_peers(b_);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["trust"], "verified");
    EXPECT_EQ(after[0]["paired_at"], before["paired_at"]);
    EXPECT_NE(after[0]["last_seen_at"], before["last_seen_at"]);
    EXPECT_EQ(after[0]["name"], "Alice2");
    EXPECT_EQ(after[0]["device"], "tablet");
    EXPECT_EQ(after[0]["last_addrs"],
              Json::array({loopback(*yol::delivery::load_direct_port(a_.app->data_dir()))}));
    // One event per card, so two in all. Waiting for the second also makes sure A has handled the
    // re-pairing before its peers are counted.
    EXPECT_EQ(wait_events(a_.shell, 2).size(), 2u);
    EXPECT_EQ(stored_peers(a_).size(), 1u);
}

TEST_F(Pairing, ResponderThatCannotStoreThePeerReportsFailure) {
    Json card = show_qr(a_, "Alice", "laptop");
    // The rename over "peers.json" now fails.
    std::filesystem::remove(a_.peers.path);
    // A directory now stands at the store's path, and a file cannot be renamed over it. The card
    // had to be shown before this, because showing it saves the identity to the same path.
    std::filesystem::create_directory(a_.peers.path);
    // Accepting still succeeds: B has stored A and is not told that A could not save its side. The
    // failure appears only in A's event.
    ASSERT_TRUE(accept(b_, card["qr_text"]).ok);
    auto events = wait_events(a_.shell, 1);
    EXPECT_EQ(events[0].second["status"], "error");
    EXPECT_EQ(events[0].second["error"].get<std::string>().rfind("io: ", 0), 0u) << events[0].second.dump();
}

TEST_F(Pairing, ClosingTheAppEndsAWaitingListenerSilently) {
    Json card = show_qr(a_, "Alice", "laptop");
    // There is no wait after the reset, so the listener must be gone by the time the App's
    // destructor returns. The shell belongs to the harness and can still be read.
    a_.app.reset();
    EXPECT_TRUE(a_.shell.events().empty());
    asio::io_context ctx;
    tcp::socket probe(ctx);
    asio::error_code ec;
    probe.connect({asio::ip::address_v4::loopback(), card["listen_port"].get<std::uint16_t>()}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(Pairing, SendVaultDeliversOneVaultTransfer) {
    const std::string b_hex = own_hex(b_);
    // Large enough to travel in several fragments.
    std::vector<std::uint8_t> vault(200000);
    // The product wraps at 256: index 36 gives 252 and index 37 gives 259 - 256 = 3. Neighbouring
    // bytes therefore differ, and a slip of one position would show in the comparison.
    for (std::size_t i = 0; i < vault.size(); ++i) vault[i] = static_cast<std::uint8_t>(i * 7);
    const std::uint16_t refused = closed_port();

    struct Case {
        std::optional<std::string> note;
    };
    for (const Case& c : {Case{std::nullopt}, Case{"for you"}}) {
        // A responder serves one connection, so each case needs a new one. Its new key also makes
        // it a separate peer in B's store.
        TestResponder peer(random_keypair());
        // The first address cannot be parsed and the second refuses, so delivery must get past
        // both kinds of failure to reach the third.
        add_peer(b_, peer_record(peer.public_key(), {"not-an-address", loopback(refused), peer.addr()}));
        Json args = {{"peerId", hex_encode(peer.public_key())}, {"vaultBytes", vault}, {"filename", "v.vault.json"}};
        // Without a note the argument is left out altogether; other tests pass it as null.
        if (c.note) args["note"] = *c.note;
        const auto before = now_millis();
        auto sent = b_.run("pairing_send_vault", args);
        ASSERT_TRUE(sent.ok) << show(sent);
        EXPECT_TRUE(sent.value.is_null());

        auto got = peer.received();
        ASSERT_TRUE(got.message) << got.error;
        EXPECT_EQ(hex_encode(got.remote), b_hex);
        auto* transfer = std::get_if<VaultTransfer>(&*got.message);
        ASSERT_NE(transfer, nullptr) << display_message(*got.message);
        EXPECT_EQ(transfer->filename, "v.vault.json");
        EXPECT_TRUE(transfer->vault_bytes == vault);
        EXPECT_EQ(transfer->note, c.note);
        // Before the vault, the sender announces the port it keeps for paired devices, the same
        // one that pairing stores in last_addrs.
        EXPECT_EQ(got.told, std::vector<std::string>{loopback(*yol::delivery::load_direct_port(b_.app->data_dir()))});
        // The clock readings around the command bracket the timestamp, so no fixed time is needed.
        // Equality is allowed because everything may happen within one millisecond.
        EXPECT_GE(transfer->timestamp, before);
        EXPECT_LE(transfer->timestamp, now_millis());
    }
}

TEST_F(Pairing, SendVaultFailures) {
    const Key32 key = random_keypair().public_key;
    const std::string refused = loopback(closed_port());
    struct Case {
        const char* what;
        std::string static_pk;
        std::vector<std::string> addrs;
        std::string expected_prefix;
    };
    // The key is checked before any address is tried, so the first two cases fail on it despite
    // having an address. In the last two, only the final failure is reported: {nonsense, refused}
    // names the refused address, and the reverse order names "nonsense".
    const Case cases[] = {
        {"bad key text", "not*base64", {refused}, "bad peer static_pk in store: "},
        {"short key", base64url_encode(std::vector<std::uint8_t>(31, 1)), {refused}, "peer static_pk wrong length: 31"},
        {"no addrs", base64url_encode(key), {}, "could not reach any peer address: no addrs"},
        {"last refuses", base64url_encode(key), {"nonsense", refused}, "could not reach any peer address: " + refused + ": "},
        {"last unparsable", base64url_encode(key), {refused, "nonsense"}, "could not reach any peer address: bad addr nonsense: "},
    };
    for (const auto& c : cases) {
        // A new harness per case gives each a store that holds just the record under test.
        AppHarness h;
        StoredPeer peer = peer_record(key, c.addrs);
        // The id still comes from the valid key, so the lookup succeeds and the failure can only
        // come from static_pk.
        peer.static_pk = c.static_pk;
        add_peer(h, peer);
        auto r = h.run("pairing_send_vault", {{"peerId", peer.id}, {"vaultBytes", {1}}, {"filename", "f"}});
        EXPECT_EQ(r.error.rfind(c.expected_prefix, 0), 0u) << c.what << ": " << show(r);
    }
    auto unknown = b_.run("pairing_send_vault", {{"peerId", "ab"}, {"vaultBytes", {1}}, {"filename", "f"}});
    EXPECT_EQ(unknown.error, "unknown peer: ab");
}

TEST(LocalAddrs, AdvertisesTheOverrideOrOneOutboundIpv4Address) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> expected;  // nullopt: whatever the route lookup gives
    };
    // An IPv6 override is accepted and gets brackets, so that the port stays separable. Text that
    // is not an address counts here as no override and leads to discovery, while the command in
    // the next test refuses it.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:4321"},
        {"::1", "[::1]:4321"},
        {std::nullopt, std::nullopt},
        {"nonsense", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env("YOL_ADVERTISE_ADDR", c.env);
        auto addrs = yol::delivery::local_ipv4_addrs(4321);
        ASSERT_EQ(addrs.size(), 1u);
        if (c.expected) {
            EXPECT_EQ(addrs[0], *c.expected);
            continue;
        }
        // Discovery: an IPv4 address of this machine, loopback only as the fallback.
        auto endpoint = parse_socket_addr(addrs[0]);
        ASSERT_TRUE(endpoint) << addrs[0];
        EXPECT_TRUE(endpoint->address().is_v4());
        EXPECT_EQ(endpoint->port(), 4321);
        EXPECT_FALSE(endpoint->address().is_unspecified());
        if (endpoint->address().is_loopback()) {
            EXPECT_EQ(addrs[0], "127.0.0.1:4321");
        }
    }
}

TEST(LocalAddrs, UnusableOverrideStopsTheCard) {
    ScopedEnv env("YOL_ADVERTISE_ADDR", "nonsense");
    AppHarness h;
    // local_ipv4_addrs() would fall back to discovery for the same value; showing a card reports
    // it as an error instead of advertising an address the user did not choose.
    auto r = h.run("pairing_show_qr", {{"name", "Alice"}, {"device", "laptop"}});
    EXPECT_EQ(r.error, "bind: YOL_ADVERTISE_ADDR is not an IP address: nonsense");
}

}  // namespace

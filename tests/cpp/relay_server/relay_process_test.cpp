// The built yol-relay as a process on 127.0.0.1, driven by the real client and raw channels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>

#include "support/fake_relay.hpp"
#include "support/postgres.hpp"
#include "support/processes.hpp"
#include "support/run_on.hpp"
#include "support/temp_dir.hpp"
#include "yol/noise/channel.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/client.hpp"
#include "yol/relay/server/key_file.hpp"

namespace {

using namespace yol::relay;
using yol::Key32;
using yol::KeyPair;
using asio::ip::tcp;
using yol::test::RelayProcess;
using yol::test::run_to_end;

using yol::test::run_on;

// One raw request over a fresh channel; the reply's plaintext or the channel error text.
asio::awaitable<std::string> raw_exchange(tcp::endpoint relay, KeyPair own, Key32 relay_key, Bytes request,
                                          Bytes* reply) {
    // Sends the bytes as they are, so malformed requests can be tried too. An empty string means
    // that `reply` was set; after a failure it is left untouched. The caller's buffer has to
    // outlive the coroutine, which holds for callers that wait in run_on.
    auto executor = co_await asio::this_coro::executor;
    auto socket = co_await yol::noise::connect_with_timeout(executor, relay);
    if (!socket) co_return "connect: " + socket.error().text;
    auto channel = co_await yol::noise::initiator_handshake(std::move(socket).value(), own, relay_key);
    if (!channel) co_return channel.error().text();
    const std::span<const std::uint8_t> view = request;
    auto sent = co_await channel->send_transport(view);
    if (!sent) co_return sent.error().text();
    auto got = co_await channel->recv_transport();
    if (!got) co_return got.error().text();
    *reply = std::move(got).value();
    co_return "";
}

// A connected socket whose source is `source` (another loopback address: another client address).
tcp::socket socket_from(asio::io_context& io, const char* source, const tcp::endpoint& relay) {
    // The calls here take no error_code, so a failed bind or connect throws and fails the test.
    // Success says only that the kernel completed the connection: the relay may still close it at
    // once because of a limit.
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    s.connect(relay);
    return s;
}

// One request from `source` over a fresh channel; the decoded reply, or a failure.
RelayMessage exchange_from(asio::io_context& io, const char* source, const tcp::endpoint& relay, const KeyPair& own,
                           const Key32& relay_key, const RelayMessage& request) {
    // Failures of the channel come back as an Error with the code "test", so a caller that prints
    // the reply with describe() sees "relay: test: ..." and can tell them from the relay's own
    // refusals.
    auto task = [](tcp::socket socket, KeyPair own, Key32 relay_key, Bytes request) -> asio::awaitable<RelayMessage> {
        auto channel = co_await yol::noise::initiator_handshake(std::move(socket), own, relay_key);
        if (!channel) co_return Error{"test", channel.error().text()};
        const std::span<const std::uint8_t> view = request;
        auto sent = co_await channel->send_transport(view);
        if (!sent) co_return Error{"test", sent.error().text()};
        auto got = co_await channel->recv_transport();
        if (!got) co_return Error{"test", got.error().text()};
        auto decoded = decode_relay_message(*got);
        if (!decoded) co_return Error{"test", decoded.error()};
        co_return std::move(decoded).value();
    };
    return run_on(io, task(socket_from(io, source, relay), own, relay_key, encode_relay_message(request)));
}

// Gives an Error the same form as the client's error text, so expected strings serve both ways of
// sending: code "relay-full" with its message becomes "relay: relay-full: relay storage is full".
// Other replies give their type name, such as "DeliverResult".
std::string describe(const RelayMessage& m) {
    if (const auto* e = std::get_if<Error>(&m)) return "relay: " + e->code + ": " + e->msg;
    return std::string(variant_name(m));
}

// Peak resident memory of a process in KiB, or -1 when the line is absent. The kernel's mark rises
// with use and doesn't fall when memory is freed, so a difference of two readings also shows a
// short peak between them.
long vm_hwm_kib(pid_t pid) {
    const std::string status = yol::test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// How a connection that sends nothing further ends: true when the relay closed it.
bool closed_by_peer(tcp::socket& socket) {
    // Blocks until the relay closes the connection or sends a byte, so the relay's own time limits
    // decide how long it takes. Use it where a close is expected; a byte that arrives gives false.
    std::uint8_t byte;
    std::error_code ec;
    asio::read(socket, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// True while the relay keeps the connection open (nothing to read, no end of stream).
bool still_open(tcp::socket& socket) {
    // Only would_block counts as open; waiting data gives false. Blocking mode is restored because
    // tests later pass the same sockets to closed_by_peer, which relies on a blocking read.
    socket.non_blocking(true);
    std::uint8_t byte;
    std::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    socket.non_blocking(false);
    return ec == asio::error::would_block;
}

// A channel whose handshake finished and which has sent nothing yet.
asio::awaitable<std::optional<yol::noise::SecureChannel>> open_channel(tcp::endpoint relay, KeyPair own,
                                                                       Key32 relay_key) {
    // Empty when either connecting or the handshake fails; the reason is not kept.
    auto executor = co_await asio::this_coro::executor;
    auto socket = co_await yol::noise::connect_with_timeout(executor, relay);
    if (!socket) co_return std::nullopt;
    auto channel = co_await yol::noise::initiator_handshake(std::move(socket).value(), own, relay_key);
    if (!channel) co_return std::nullopt;
    co_return std::move(channel).value();
}

class RelayProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto made = run_to_end({YOL_RELAY_PATH, "keygen", "--key", (dir_ / "relay.key").string()});
        ASSERT_EQ(made.code, 0);
        auto loaded = yol::relay::server::load_key_file(dir_ / "relay.key");
        ASSERT_TRUE(loaded) << loaded.error();
        relay_key_ = loaded->public_key;
        // keygen prints the public key in hex with a newline, and it must be the one that belongs
        // to the file it wrote.
        ASSERT_EQ(made.out, yol::hex_encode(relay_key_) + "\n");
    }

    RelayClient client(const RelayProcess& relay, const KeyPair& own) {
        // The client works on io_, so its calls make progress only while run_on or io_.run()
        // drives that context.
        return RelayClient(io_.get_executor(), relay.endpoint(), own, relay_key_);
    }

    // The owner fetches once: its mailbox is then no longer one that nobody ever opened.
    void connect_owner(const RelayProcess& relay, const KeyPair& owner) {
        // Tests about other limits call this first, because mailboxes that were never opened share
        // a small part of the storage and a delivery could be refused for that reason instead.
        auto c = client(relay, owner);
        auto fetched = run_on(io_, c.fetch(1));
        ASSERT_TRUE(fetched) << fetched.error().text();
    }

    // An empty string means the envelope was stored. The content is filler; what the callers vary
    // is the size.
    std::string deliver_error(const RelayProcess& relay, const KeyPair& from, const Key32& to, std::size_t size) {
        auto c = client(relay, from);
        auto r = run_on(io_, c.deliver(to, Bytes(size, 0x42)));
        return r ? "" : r.error().text();
    }

    yol::test::TempDir dir_;
    Key32 relay_key_{};
    asio::io_context io_;
    KeyPair alice_ = yol::test::random_key_pair();
    KeyPair bob_ = yol::test::random_key_pair();
};

TEST_F(RelayProcessTest, KeygenWritesAPrivateFileAndNeverOverwrites) {
    const auto path = dir_ / "relay.key";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits. What remains must be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string before = yol::test::read_file(path);
    // A second keygen on the same path must fail and leave the bytes alone, since a new key would
    // make the public key that clients hold useless.
    EXPECT_NE(run_to_end({YOL_RELAY_PATH, "keygen", "--key", path.string()}).code, 0);
    EXPECT_EQ(yol::test::read_file(path), before);
}

TEST_F(RelayProcessTest, DeliverFetchAckAndMailboxesArePrivate) {
    RelayProcess relay(dir_.path(), {});
    auto from_alice = client(relay, alice_);
    auto id = run_on(io_, from_alice.deliver(bob_.public_key, Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
    ASSERT_TRUE(id) << id.error().text();

    // Alice's own mailbox is empty; her ack of Bob's envelope deletes nothing.
    auto alice_fetch = run_on(io_, from_alice.fetch(50));
    ASSERT_TRUE(alice_fetch) << alice_fetch.error().text();
    EXPECT_TRUE(alice_fetch->envelopes.empty());
    // Acknowledging an envelope in someone else's mailbox is no error: the reply is a count, here
    // 0. Bob's fetch below proves the envelope is still there.
    auto alice_ack = run_on(io_, from_alice.ack({*id}));
    ASSERT_TRUE(alice_ack) << alice_ack.error().text();
    EXPECT_EQ(*alice_ack, 0u);

    auto as_bob = client(relay, bob_);
    auto fetched = run_on(io_, as_bob.fetch(50));
    ASSERT_TRUE(fetched) << fetched.error().text();
    ASSERT_EQ(fetched->envelopes.size(), 1u);
    EXPECT_EQ(fetched->envelopes[0].id, *id);
    EXPECT_EQ(fetched->envelopes[0].from, alice_.public_key);
    EXPECT_EQ(fetched->envelopes[0].envelope, (Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
    // Read after the fetch, so the relay's time stamp, from the same machine's clock, can't be
    // later. The lower bound of 60,000 ms checks that the stamp is a current time in milliseconds.
    const auto now = yol::now_millis();
    EXPECT_LE(fetched->envelopes[0].created_at, now);
    EXPECT_GT(fetched->envelopes[0].created_at, now - 60'000);

    auto acked = run_on(io_, as_bob.ack({*id}));
    ASSERT_TRUE(acked) << acked.error().text();
    EXPECT_EQ(*acked, 1u);
    EXPECT_TRUE(run_on(io_, as_bob.fetch(50))->envelopes.empty());
    EXPECT_EQ(relay.stop(), 0);
}

TEST_F(RelayProcessTest, RestartKeepsMailboxes) {
    {
        // The inner scope ends the first process before the second one opens the same directory.
        RelayProcess relay(dir_.path(), {});
        auto c = client(relay, alice_);
        ASSERT_TRUE(run_on(io_, c.deliver(bob_.public_key, Bytes{1, 2, 3})));
        EXPECT_EQ(relay.stop(), 0);
    }
    RelayProcess relay(dir_.path(), {});
    auto c = client(relay, bob_);
    auto fetched = run_on(io_, c.fetch(50));
    ASSERT_TRUE(fetched) << fetched.error().text();
    ASSERT_EQ(fetched->envelopes.size(), 1u);
    EXPECT_EQ(fetched->envelopes[0].envelope, (Bytes{1, 2, 3}));
}

TEST_F(RelayProcessTest, LimitsAndBadRequestsAreRefusedAndLogged) {
    RelayProcess relay(dir_.path(), {"--max-envelope-bytes", "100", "--max-mailbox-envelopes", "1"});
    // The size limit includes its own value: 101 bytes are refused and 100 are stored. That one
    // envelope fills the mailbox, so the next is refused for the count even though it is just 1
    // byte long.
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 101),
              "relay: too-large: envelope too large: 101 bytes (max 100)");
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 100), "");
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 1),
              "relay: mailbox-full: mailbox holds 1 envelopes (max 1)");

    Bytes reply;
    // The relay must answer bytes it can't decode with an Error over the channel, not by hanging
    // up: `err` stays empty and the reply itself decodes.
    const std::string err = run_on(io_, raw_exchange(relay.endpoint(), alice_, relay_key_, Bytes{0xFF}, &reply));
    ASSERT_EQ(err, "");
    auto decoded = decode_relay_message(reply);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_TRUE(std::holds_alternative<Error>(*decoded)) << variant_name(*decoded);
    EXPECT_EQ(std::get<Error>(*decoded).code, "bad-request");

    // An unknown "type" of 60,000 bytes with line breaks and terminal escapes: the reply quotes
    // it escaped and cut, and the log never sees it.
    std::string type = "INJECTED\nyol-relay: fake line \x1b[31mred\x1b[0m ";
    while (type.size() < 60'000) type += type;
    type.resize(60'000);
    Bytes hostile = {0xA1, 0x64, 't', 'y', 'p', 'e', 0x79, 0xEA, 0x60};  // "type": 60,000-byte text
    hostile.insert(hostile.end(), type.begin(), type.end());
    ASSERT_EQ(run_on(io_, raw_exchange(relay.endpoint(), alice_, relay_key_, hostile, &reply)), "");
    auto hostile_reply = decode_relay_message(reply);
    ASSERT_TRUE(hostile_reply && std::holds_alternative<Error>(*hostile_reply));
    const Error& refused = std::get<Error>(*hostile_reply);
    EXPECT_EQ(refused.code, "bad-request");
    // The 60,000 bytes sent must not come back in full.
    EXPECT_LT(refused.msg.size(), 400u);
    EXPECT_EQ(refused.msg.find_first_of("\n\x1b"), std::string::npos) << refused.msg;
    // The line break and the escape byte appear as the visible text \x0a and \x1b, so printing the
    // message can neither start a new line nor colour a terminal.
    EXPECT_NE(refused.msg.find("INJECTED\\x0ayol-relay: fake line \\x1b[31m"), std::string::npos) << refused.msg;

    // Stopped before the log is read, because the final statistics are written when the relay
    // stops.
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    // One summary for all of it: counts by code, no line per connection.
    EXPECT_NE(log.find("deliveries=1 "), std::string::npos) << log;
    // Two bad requests, the single 0xFF and the long type; one envelope of 101 bytes; one delivery
    // into the full mailbox. The 100-byte envelope is the one delivery counted above.
    EXPECT_NE(log.find("refused[bad-request=2 too-large=1 mailbox-full=1]"), std::string::npos) << log;
    EXPECT_EQ(log.find("127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find("INJECTED"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    // Not even the first four bytes of a client's key, eight hex digits, may appear in the log.
    for (const auto& key : {alice_.public_key, bob_.public_key})
        EXPECT_EQ(log.find(yol::hex_encode(std::span(key.data(), 4))), std::string::npos) << log;
}

TEST_F(RelayProcessTest, ConcurrentDeliveriesAreEachStoredOnceWithinTheMailboxLimit) {
    // The page size of 25 is below the 100 that drain asks for, so emptying a mailbox takes
    // several fetches. The sender share of 100 lets alice fill a mailbox alone, and 100
    // connections per address leave room for the 80 opened at once.
    RelayProcess relay(dir_.path(), {"--max-mailbox-envelopes", "40", "--max-fetch", "25",
                                     "--max-sender-share-percent", "100", "--max-connections-per-address", "100"});
    const KeyPair carol = yol::test::random_key_pair();
    for (const KeyPair& owner : {bob_, carol}) connect_owner(relay, owner);
    constexpr int kToBob = 60;
    constexpr int kToCarol = 20;
    struct Sent {
        Key32 to;
        Bytes envelope;
        std::string error;  // empty when stored
        EnvelopeId id{};
    };
    // Filled completely before a coroutine starts. Each coroutine keeps a reference to its
    // element, which would dangle if the vector grew later.
    std::vector<Sent> sent;
    for (int i = 0; i < kToBob + kToCarol; ++i) {
        const std::string text = "envelope " + std::to_string(i);
        sent.push_back(Sent{i < kToBob ? bob_.public_key : carol.public_key, Bytes(text.begin(), text.end()), {}, {}});
    }
    // All at once, each on its own connection.
    auto one = [](RelayClient c, Sent& s) -> asio::awaitable<void> {
        auto r = co_await c.deliver(s.to, s.envelope);
        if (r)
            s.id = *r;
        else
            s.error = r.error().text();
    };
    // The completion handler rethrows, so an exception in a coroutine comes out of io_.run() and
    // fails the test instead of being lost.
    for (auto& s : sent) asio::co_spawn(io_, one(client(relay, alice_), s), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // io_ has already run for connect_owner. An io_context that ran out of work stays stopped, and
    // without restart() the next run() would return at once with the deliveries not started.
    io_.restart();
    io_.run();

    // Everything a mailbox owner can take, acknowledging as they go.
    auto drain = [&](const KeyPair& owner) {
        std::map<EnvelopeId, Bytes> got;
        auto c = client(relay, owner);
        // Bob's 40 envelopes come as pages of 25 and 15, and then an empty page ends the loop. The
        // bound of 10 rounds ends it even if the mailbox never became empty.
        for (int round = 0; round < 10; ++round) {
            auto page = run_on(io_, c.fetch(100));
            EXPECT_TRUE(page) << page.error().text();
            if (!page || page->envelopes.empty()) break;
            std::vector<EnvelopeId> ids;
            for (const auto& e : page->envelopes) {
                // emplace reports false for an id already in the map, which shows an envelope
                // handed out again after its ack.
                EXPECT_TRUE(got.emplace(e.id, e.envelope).second) << "handed out twice";
                ids.push_back(e.id);
            }
            // Acknowledged page by page; otherwise the next fetch would bring the same envelopes
            // again.
            auto acked = run_on(io_, c.ack(ids));
            EXPECT_TRUE(acked && *acked == ids.size());
        }
        return got;
    };
    const auto bob_got = drain(bob_);
    const auto carol_got = drain(carol);

    int bob_stored = 0;
    for (const auto& s : sent) {
        // Compares what the sender was told with what the owner got. A refusal must be for Bob's
        // full mailbox, and an accepted deposit must be found under its own id with its own
        // content.
        const auto& got = s.to == bob_.public_key ? bob_got : carol_got;
        if (!s.error.empty()) {
            EXPECT_EQ(s.error, "relay: mailbox-full: mailbox holds 40 envelopes (max 40)");
            EXPECT_EQ(s.to, bob_.public_key) << "only Bob's mailbox fills up";
            continue;
        }
        if (s.to == bob_.public_key) ++bob_stored;
        auto it = got.find(s.id);
        ASSERT_NE(it, got.end()) << "an acknowledged deposit is missing";
        EXPECT_EQ(it->second, s.envelope);
    }
    EXPECT_EQ(bob_stored, 40);
    // With 40 deposits accepted and 40 received, none of the 20 refused ones was stored all the
    // same.
    EXPECT_EQ(bob_got.size(), 40u) << "nothing stored beyond what was acknowledged";
    EXPECT_EQ(carol_got.size(), static_cast<std::size_t>(kToCarol));
    EXPECT_EQ(relay.stop(), 0);
}

TEST_F(RelayProcessTest, IdleConnectionsAreDroppedAtTheirTimeLimits) {
    // Two limits for two stages: the first connection never starts a handshake, and the second
    // completes one but sends no request.
    RelayProcess relay(dir_.path(), {"--handshake-timeout-ms", "300", "--request-timeout-ms", "300"});

    // Connects and never starts the handshake.
    tcp::socket silent(io_);
    silent.connect(relay.endpoint());
    EXPECT_TRUE(closed_by_peer(silent));

    // Completes the handshake and never sends a request.
    auto handshake_only = [&]() -> asio::awaitable<bool> {
        // The coroutine reaches `relay` and the fixture through the closure, so handshake_only has
        // to stay alive until it has finished. Being a named local, it does.
        auto executor = co_await asio::this_coro::executor;
        auto socket = co_await yol::noise::connect_with_timeout(executor, relay.endpoint());
        if (!socket) co_return false;
        auto channel = co_await yol::noise::initiator_handshake(std::move(socket).value(), alice_, relay_key_);
        if (!channel) co_return false;
        // Nothing was sent, so no reply can come. The wait ends when the relay closes the
        // connection, which the channel reports as an error of kind Io.
        auto got = co_await channel->recv_transport();
        co_return !got && got.error().kind() == yol::PairingError::Kind::Io;
    };
    auto task = handshake_only();
    EXPECT_TRUE(run_on(io_, std::move(task)));

    // The relay still serves.
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 10), "");
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    // The silent connection counts as a failed handshake and the one that finished its handshake
    // as no-request. The delivery in between appears in neither count.
    EXPECT_NE(log.find("handshake-failures=1 no-request=1 "), std::string::npos) << log;
}

// A stranger who never finishes a handshake cannot keep an honest client out: at the limit the
// oldest such connection makes room. Connections that finished the handshake are not pushed out.
TEST_F(RelayProcessTest, AtTheLimitTheOldestUnfinishedHandshakeMakesRoom) {
    // With time limits of a minute, a close seen during the test comes from the limit of three
    // places and not from a timeout.
    RelayProcess relay(dir_.path(), {"--max-connections", "3", "--handshake-timeout-ms", "60000",
                                     "--busy-handshake-timeout-ms", "60000", "--request-timeout-ms", "60000"});
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 3; ++i) {
        silent.emplace_back(io_).connect(relay.endpoint());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // accepted in this order
    }
    // This is the fourth connection. silent[0], the oldest without a handshake, has to go for it,
    // and the other two stay.
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 10), "");
    EXPECT_TRUE(closed_by_peer(silent[0]));
    EXPECT_TRUE(still_open(silent[1]));
    EXPECT_TRUE(still_open(silent[2]));

    // Three finished handshakes take every place (pushing out the last silent ones).
    std::vector<yol::noise::SecureChannel> held;
    // The delivery above has left its place free, so the first channel takes that one. The second
    // pushes out silent[1] and the third silent[2].
    for (int i = 0; i < 3; ++i) {
        auto channel = run_on(io_, open_channel(relay.endpoint(), alice_, relay_key_));
        ASSERT_TRUE(channel);
        held.push_back(std::move(*channel));
    }
    // The client is done before the relay has read the handshake's last message.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(closed_by_peer(silent[1]));
    EXPECT_TRUE(closed_by_peer(silent[2]));
    tcp::socket extra(io_);
    // The three places now belong to finished handshakes, which are not pushed out, so the
    // newcomer itself is closed.
    extra.connect(relay.endpoint());
    EXPECT_TRUE(closed_by_peer(extra));

    // Destroying the channel closes its socket, which is how the place is given back.
    held.pop_back();
    // The place is free again once the relay notices the close.
    std::string err = "not tried";
    // Tries again for up to 50 times 50 ms, or 2.5 s, since the relay learns of the close a little
    // later.
    for (int i = 0; i < 50 && !err.empty(); ++i) {
        err = deliver_error(relay, alice_, bob_.public_key, 10);
        if (!err.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(err, "");
    // A stopping relay still serves connections that are already open, so the remaining channels
    // are let go before the stop.
    held.clear();
    EXPECT_EQ(relay.stop(), 0);
    // Counted, not logged one by one (the retries above may have met the limit again).
    const std::string log = relay.log();
    // The three evictions are silent[0], silent[1] and silent[2]. For connection-limit the test
    // asks just that it isn't 0, as the number of retries varies.
    EXPECT_NE(log.find("evicted=3 "), std::string::npos) << log;
    EXPECT_NE(log.find("connection-limit="), std::string::npos) << log;
    EXPECT_EQ(log.find("connection-limit=0 "), std::string::npos) << log;
}

// Strangers holding silent connections from 16 addresses of one /24 get their network's share,
// not the relay: an honest client elsewhere keeps being served.
TEST_F(RelayProcessTest, IdleStrangersOnOneNetworkCannotFillTheRelay) {
    // The three limits nest: 4 for an address, 12 for a network and 24 in all. As no address opens
    // more than 4, it is the network's limit that refuses.
    RelayProcess relay(dir_.path(), {"--max-connections", "24", "--max-connections-per-address", "4",
                                     "--max-connections-per-prefix", "12", "--handshake-timeout-ms", "60000",
                                     "--busy-handshake-timeout-ms", "60000"});
    std::vector<tcp::socket> idle;
    for (int a = 1; a <= 16; ++a) {
        const std::string source = "127.0.1." + std::to_string(a);
        for (int i = 0; i < 4; ++i) idle.push_back(socket_from(io_, source.c_str(), relay.endpoint()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the relay accept them
    int held = 0;
    // Connecting succeeds even for the connections that are refused, because the kernel completes
    // it before the relay decides. Whether a connection was kept shows only afterwards, by whether
    // it is still open.
    for (auto& s : idle) held += still_open(s) ? 1 : 0;
    EXPECT_EQ(held, 12);

    int served = 0;
    std::string first_error;
    for (int i = 0; i < 30; ++i) {
        const std::string err = deliver_error(relay, alice_, bob_.public_key, 10);
        if (err.empty()) ++served;
        else if (first_error.empty()) first_error = err;
    }
    EXPECT_GE(served, 29) << first_error;
    held = 0;
    // 12 idle connections and one client at a time stay below 24 places, so no eviction was
    // needed.
    for (auto& s : idle) held += still_open(s) ? 1 : 0;
    EXPECT_EQ(held, 12) << "honest clients had room without pushing anyone out";
    idle.clear();
    EXPECT_EQ(relay.stop(), 0);
    // 16 addresses with 4 connections each make 64; 12 were kept and 52 refused.
    EXPECT_NE(relay.log().find("prefix-limit=52 "), std::string::npos) << relay.log();
}

// A silent connection waits out the whole handshake limit while the relay is quiet, and a
// much shorter one while more than half of the places are taken.
TEST_F(RelayProcessTest, UnfinishedHandshakesEndSoonerWhileTheRelayIsBusy) {
    RelayProcess relay(dir_.path(), {"--max-connections", "6", "--handshake-timeout-ms", "1200",
                                     "--busy-handshake-timeout-ms", "150"});
    using std::chrono::milliseconds;
    // Measures until the last of the connections is closed. Reading them one after another doesn't
    // add up, since a read on one that is already closed returns at once.
    const auto time_until_closed = [&](int count) {
        std::vector<tcp::socket> silent;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) silent.emplace_back(io_).connect(relay.endpoint());
        for (auto& s : silent) EXPECT_TRUE(closed_by_peer(s));
        return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
    };
    // One of six places is taken, so the full 1,200 ms apply. The lower bound leaves 100 ms of
    // slack.
    const auto quiet = time_until_closed(1);
    EXPECT_GE(quiet, milliseconds(1100));
    EXPECT_LT(quiet, milliseconds(3000));
    // Four is more than half of six, so the limit of 150 ms applies. The upper bound of 800 ms
    // lies below the quiet limit, which shows that connections opened before the relay became busy
    // are cut short as well.
    const auto busy = time_until_closed(4);  // four of six places
    EXPECT_GE(busy, milliseconds(100));
    EXPECT_LT(busy, milliseconds(800));
    EXPECT_EQ(relay.stop(), 0);
    // One connection from the quiet round and four from the busy one.
    EXPECT_NE(relay.log().find("handshake-failures=5 "), std::string::npos) << relay.log();
}

TEST_F(RelayProcessTest, OneAddressHoldsOnlyItsShareOfConnections) {
    RelayProcess relay(dir_.path(), {"--max-connections-per-address", "2", "--handshake-timeout-ms", "60000"});
    std::vector<tcp::socket> held;
    for (int i = 0; i < 2; ++i) held.push_back(socket_from(io_, "127.0.0.2", relay.endpoint()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the relay accept them
    // The third connection from the same address is over the share of two and is closed, while the
    // handshake limit of a minute rules out a timeout.
    tcp::socket extra = socket_from(io_, "127.0.0.2", relay.endpoint());
    EXPECT_TRUE(closed_by_peer(extra));

    // A client from another address is served meanwhile.
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 10), "");
    held.clear();
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_NE(relay.log().find("address-limit=1 "), std::string::npos) << relay.log();
}

TEST_F(RelayProcessTest, DeliveryBudgetsArePerAddress) {
    const std::string limited = "relay: rate-limited: too many deliveries from this address; try again later";
    // `sizes` and `errors` are matched by index. In "count", two deliveries use up the burst and
    // the third is refused. In "bytes", the first 600 leave 400 of 1,000, too little for the
    // second 600; one byte per second adds next to nothing meanwhile.
    const struct {
        const char* name;
        std::vector<std::string> flags;
        std::vector<std::size_t> sizes;
        std::vector<std::string> errors;
    } cases[] = {
        {"count", {"--address-delivery-burst", "2", "--address-deliveries-per-sec", "1"}, {10, 10, 10}, {"", "", limited}},
        {"bytes", {"--address-byte-burst", "1000", "--address-bytes-per-sec", "1"}, {600, 600}, {"", limited}},
    };
    for (const auto& c : cases) {
        // A new relay for each case starts with full budgets and counters at zero.
        RelayProcess relay(dir_.path(), c.flags);
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, c.sizes[i]), c.errors[i]) << c.name << " " << i;
        // The same sender from another address has a budget of its own.
        const auto other = exchange_from(io_, "127.0.0.2", relay.endpoint(), alice_, relay_key_,
                                         Deliver{Bytes(bob_.public_key.begin(), bob_.public_key.end()), Bytes(10)});
        EXPECT_EQ(describe(other), "DeliverResult") << c.name;
        EXPECT_EQ(relay.stop(), 0);
        EXPECT_NE(relay.log().find("rate-limited=1"), std::string::npos) << c.name << relay.log();
    }
}

TEST_F(RelayProcessTest, StorageCapRefusesDeliveriesWhileFetchAndAckGoOn) {
    RelayProcess relay(dir_.path(), {"--max-total-bytes", "1000"});
    const KeyPair carol = yol::test::random_key_pair();
    // Without this both mailboxes would count as never opened. A quarter of the storage, 250 of
    // 1,000 bytes, is left for those, and the first 600 bytes would already be refused.
    for (const KeyPair& owner : {bob_, carol}) connect_owner(relay, owner);
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 600), "");
    // 600 bytes are waiting and another 600 would make 1,200 of 1,000, although carol's own
    // mailbox is empty.
    EXPECT_EQ(deliver_error(relay, alice_, carol.public_key, 600), "relay: relay-full: relay storage is full");

    auto as_bob = client(relay, bob_);
    auto fetched = run_on(io_, as_bob.fetch(10));
    ASSERT_TRUE(fetched) << fetched.error().text();
    ASSERT_EQ(fetched->envelopes.size(), 1u);
    // Fetch and ack have to work while deliveries are refused, or a full relay could not be
    // emptied by the owners.
    auto acked = run_on(io_, as_bob.ack({fetched->envelopes[0].id}));
    ASSERT_TRUE(acked) << acked.error().text();
    EXPECT_EQ(*acked, 1u);
    EXPECT_EQ(deliver_error(relay, alice_, carol.public_key, 600), "") << "the ack made room";
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_NE(relay.log().find("relay-full=1"), std::string::npos) << relay.log();
}

// A flood from fresh sender keys, three source addresses taking turns: what each deposit got.
std::map<std::string, int> flood(asio::io_context& io, const tcp::endpoint& relay, const Key32& relay_key,
                                 const Key32& to, int count, std::size_t size,
                                 const std::vector<const char*>& sources, bool fresh_recipients = false) {
    std::map<std::string, int> got;
    for (int i = 0; i < count; ++i) {
        // With fresh_recipients set, `to` is ignored and each envelope goes to a mailbox of a key
        // nobody has used.
        const Key32 target = fresh_recipients ? yol::test::random_key_pair().public_key : to;
        const auto reply = exchange_from(io, sources[static_cast<std::size_t>(i) % sources.size()], relay,
                                         yol::test::random_key_pair(), relay_key,
                                         Deliver{Bytes(target.begin(), target.end()), Bytes(size, 0x5A)});
        // Counts replies by their text, so a test can compare the whole outcome of a flood with
        // one map.
        ++got[describe(reply)];
    }
    return got;
}

TEST_F(RelayProcessTest, AMailboxOwnersListKeepsAFreshKeyFloodToASmallPart) {
    RelayProcess relay(dir_.path(), {"--max-mailbox-envelopes", "40", "--max-stranger-share-percent", "10",
                                     "--max-sender-share-percent", "100"});
    const KeyPair carol = yol::test::random_key_pair();
    const std::vector<const char*> attackers = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (const KeyPair& owner : {bob_, carol}) connect_owner(relay, owner);

    // Carol keeps no list: as before, keys cost nothing and the flood shuts Alice out.
    EXPECT_EQ(flood(io_, relay.endpoint(), relay_key_, carol.public_key, 45, 10, attackers),
              (std::map<std::string, int>{{"DeliverResult", 40},
                                          {"relay: mailbox-full: mailbox holds 40 envelopes (max 40)", 5}}));
    EXPECT_EQ(deliver_error(relay, alice_, carol.public_key, 10), "relay: mailbox-full: mailbox holds 40 envelopes (max 40)");

    // Bob lists Alice: the flood gets a tenth of his mailbox, Alice every deposit of the rest.
    auto as_bob = client(relay, bob_);
    // From here on, senders that are not on the list share 10 percent of the 40 places, which is
    // 4. The reply is the number of keys listed.
    auto listed = run_on(io_, as_bob.accept_senders({alice_.public_key}));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, 1u);
    // 4 of the 45 are stored and 41 refused. The share is counted for unlisted senders together,
    // so a new key for each deposit gains nothing.
    EXPECT_EQ(flood(io_, relay.endpoint(), relay_key_, bob_.public_key, 45, 10, attackers),
              (std::map<std::string, int>{
                  {"DeliverResult", 4},
                  {"relay: sender-share-full: senders this mailbox does not list hold 4 envelopes here (max 4)", 41}}));
    // A list applies to the mailbox of the key that sent it: Alice's (empty) list is hers alone.
    auto alices = run_on(io_, client(relay, alice_).accept_senders({}));
    ASSERT_TRUE(alices) << alices.error().text();
    EXPECT_EQ(*alices, 0u);
    EXPECT_EQ(flood(io_, relay.endpoint(), relay_key_, bob_.public_key, 1, 10, attackers),
              (std::map<std::string, int>{
                  {"relay: sender-share-full: senders this mailbox does not list hold 4 envelopes here (max 4)", 1}}));

    int served = 0;
    // The 4 places taken by the flood leave 36 of 40, and alice gets them all; the fetch below
    // then finds a full mailbox.
    for (int i = 0; i < 36; ++i) served += deliver_error(relay, alice_, bob_.public_key, 10).empty() ? 1 : 0;
    EXPECT_EQ(served, 36);
    EXPECT_EQ(run_on(io_, as_bob.fetch(100))->envelopes.size(), 40u);
    EXPECT_EQ(relay.stop(), 0);
    // Two lists were sent, bob's with one key and alice's empty one.
    EXPECT_NE(relay.log().find("sender-lists=2 "), std::string::npos) << relay.log();
}

TEST_F(RelayProcessTest, MadeUpMailboxesGetASmallShareAndEachNetworkAQuota) {
    // 400 kB in all, a quarter for mailboxes whose owner never connected, 30 kB per network.
    RelayProcess relay(dir_.path(), {"--max-total-bytes", "400000", "--max-source-bytes", "30000"});
    // Takes bob's mailbox out of the quarter that the made-up ones share.
    connect_owner(relay, bob_);
    std::map<std::string, int> got;
    for (const char* network : {"127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"})
        for (const auto& [reply, n] : flood(io_, relay.endpoint(), relay_key_, {}, 4, 10'000, {network}, true))
            got[reply] += n;
    // The first three networks store 3 envelopes each, and their fourth would make 40,000 of
    // 30,000 bytes: 9 stored, 3 over quota. The fourth network's first envelope brings the total
    // to 100,000, the quarter of 400,000, so its other 3 get relay-full.
    EXPECT_EQ(got, (std::map<std::string, int>{
                       {"DeliverResult", 10},
                       {"relay: quota-full: this network would have 40000 bytes waiting (max 30000)", 3},
                       {"relay: relay-full: relay storage is full", 3}}));
    // Alice's network has its own quota, and Bob's mailbox the storage the flood could not take.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 10'000), "") << i;
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 10'000),
              "relay: quota-full: this network would have 40000 bytes waiting (max 30000)");
    EXPECT_EQ(relay.stop(), 0);
}

// Owner keys cost nothing either: the lists one network sets count against its quota, beside
// its envelopes, and a dropped list gives its bytes back.
TEST_F(RelayProcessTest, SenderListsFromOneNetworkCountAgainstItsQuota) {
    // The requests of this test come from one address, so lists and envelopes add up in a single
    // quota. A listed key counts 32 bytes.
    RelayProcess relay(dir_.path(), {"--max-source-bytes", "1000"});
    const std::vector<Key32> ten(10, alice_.public_key);  // one key counts once: 32 bytes
    std::vector<Key32> keys;
    for (int i = 0; i < 10; ++i) keys.push_back(yol::test::random_key_pair().public_key);
    // Gives the number of keys stored, or the error text, as one string, so both outcomes can be
    // compared in the same way.
    auto set_list = [&](const KeyPair& owner, const std::vector<Key32>& senders) {
        auto r = run_on(io_, client(relay, owner).accept_senders(senders));
        return r ? std::to_string(*r) : r.error().text();
    };
    const std::vector<KeyPair> owners = {yol::test::random_key_pair(), yol::test::random_key_pair(),
                                         yol::test::random_key_pair(), yol::test::random_key_pair()};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set_list(owners[i], keys), "10") << i;  // 960 bytes
    // A list of ten keys takes 320 bytes, so three make 960 and a fourth would make 1,280.
    EXPECT_EQ(set_list(owners[3], keys), "relay: quota-full: this network would have 1280 bytes waiting (max 1000)");
    // 960 + 41 = 1,001, one byte too many. The sum also shows that the refused list left nothing
    // behind in the count.
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 41),
              "relay: quota-full: this network would have 1001 bytes waiting (max 1000)");
    // Dropping the first list brings 960 down to 640, which leaves room for the fourth owner's
    // 320.
    EXPECT_EQ(set_list(owners[0], {}), "0");
    EXPECT_EQ(set_list(owners[3], keys), "10");
    // Ten copies of one key are stored as one, which makes 960 + 32 = 992. The envelope of 8 bytes
    // then reaches exactly 1,000, which is still allowed.
    EXPECT_EQ(set_list(owners[0], ten), "1");
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 8), "");
    EXPECT_EQ(relay.stop(), 0);
}

// A fetch reads sizes before bodies: however many envelopes --max-fetch allows, the relay holds
// no more of them in memory than one reply carries.
TEST_F(RelayProcessTest, FetchMemoryStaysBoundedWithALargeMaxFetch) {
    // Everything that could stop the 1,200 deposits or shorten the fetch is raised, so what bounds
    // the reply is its own size.
    RelayProcess relay(dir_.path(),
                       {"--max-fetch", "10000", "--max-mailbox-bytes", "1000000000", "--max-mailbox-envelopes", "2000",
                        "--max-sender-share-percent", "100",
                        "--address-delivery-burst", "100000", "--address-byte-burst", "1000000000",
                        "--address-connection-burst", "100000"});
    connect_owner(relay, bob_);
    constexpr int kEnvelopes = 1200;
    constexpr std::size_t kSize = 50'000;  // 60 MB waiting for Bob
    int failed = 0;
    std::string first_error;
    // The eight coroutines share this closure, `failed` and `first_error` by reference, all of
    // which live until io_.run() returns. They run on one thread, so plain variables are enough.
    auto sender = [&](int count) -> asio::awaitable<void> {
        auto c = client(relay, alice_);
        for (int i = 0; i < count; ++i) {
            auto op = c.deliver(bob_.public_key, Bytes(kSize, static_cast<std::uint8_t>(i)));
            auto r = co_await std::move(op);
            // The count goes up with each failure, but the text is kept for the first one alone.
            if (!r && failed++ == 0) first_error = r.error().text();
        }
    };
    // Eight senders with 150 envelopes each make the 1,200.
    for (int i = 0; i < 8; ++i) asio::co_spawn(io_, sender(kEnvelopes / 8), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io_.restart();
    io_.run();
    ASSERT_EQ(failed, 0) << first_error;

    // Read after the deposits, so memory that storing them needed is already part of the first
    // mark and the difference belongs to the fetch.
    const long before = vm_hwm_kib(relay.pid());
    auto as_bob = client(relay, bob_);
    auto fetched = run_on(io_, as_bob.fetch(10'000));
    ASSERT_TRUE(fetched) << fetched.error().text();
    // Two envelopes would already make 100,000 bytes. has_more tells the owner to fetch again for
    // the rest.
    EXPECT_EQ(fetched->envelopes.size(), 1u) << "one 50,000-byte envelope per reply";
    EXPECT_TRUE(fetched->has_more);
    const long after = vm_hwm_kib(relay.pid());
    // vm_hwm_kib gives -1 when it finds no value, and the comparison below would mean nothing
    // then.
    ASSERT_GT(before, 0);
    // Loading the 60 MB that wait for bob would exceed these 16 MiB several times over.
    EXPECT_LT(after - before, 16 * 1024) << "peak memory grew by " << (after - before) << " KiB";
    EXPECT_EQ(relay.stop(), 0);
}

// SIGTERM: new connections are refused at once; a connection already open still gets its
// request answered and stored; then the relay exits 0.
TEST_F(RelayProcessTest, SigtermFinishesTheRequestInFlightAndExitsCleanly) {
    // Declared outside the inner scope, because it is compared after the first relay has gone.
    Bytes id;
    {
        RelayProcess relay(dir_.path(), {});
        // The handshake is finished before the signal, so this connection counts as open, but it
        // has sent no request yet.
        auto channel = run_on(io_, open_channel(relay.endpoint(), alice_, relay_key_));
        ASSERT_TRUE(channel);
        relay.terminate();
        // Gives the relay time to handle the signal before the late connection tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tcp::socket late(io_);
        std::error_code ec;
        // Two outcomes are fine: the connect fails, or the kernel completes it and the connection
        // is then closed without service.
        late.connect(relay.endpoint(), ec);
        EXPECT_TRUE(ec || closed_by_peer(late)) << "accepting after SIGTERM";

        // Puts the reply's bytes or the error text into the same string. Error text doesn't decode
        // as a message, so the check below fails and prints it.
        auto request = [](yol::noise::SecureChannel& ch, Bytes req) -> asio::awaitable<std::string> {
            const std::span<const std::uint8_t> view = req;
            auto sent = co_await ch.send_transport(view);
            if (!sent) co_return sent.error().text();
            auto got = co_await ch.recv_transport();
            if (!got) co_return got.error().text();
            co_return std::string(got->begin(), got->end());
        };
        const std::string reply = run_on(io_, request(*channel, encode_relay_message(Deliver{
                                                          Bytes(bob_.public_key.begin(), bob_.public_key.end()),
                                                          Bytes{'l', 'a', 's', 't'}})));
        auto decoded = decode_relay_message(Bytes(reply.begin(), reply.end()));
        ASSERT_TRUE(decoded) << reply;
        ASSERT_TRUE(std::holds_alternative<DeliverResult>(*decoded)) << describe(*decoded);
        id = std::get<DeliverResult>(*decoded).id;
        // No second signal is sent: the relay must exit by itself once the open request is
        // answered.
        EXPECT_EQ(relay.wait(), 0);
        // One connection in the statistics means that the late one was not accepted.
        EXPECT_NE(relay.log().find("stats at stop: connections=1 "), std::string::npos) << relay.log();
    }
    // A second relay on the same directory shows that the envelope was really stored and not just
    // acknowledged. Its id must be the one the sender was given.
    RelayProcess again(dir_.path(), {});
    auto fetched = run_on(io_, client(again, bob_).fetch(10));
    ASSERT_TRUE(fetched) << fetched.error().text();
    ASSERT_EQ(fetched->envelopes.size(), 1u);
    EXPECT_EQ(Bytes(fetched->envelopes[0].id.begin(), fetched->envelopes[0].id.end()), id);
}

// Two relays with one key and one PostgreSQL database serve one set of mailboxes, and the
// mailbox limit holds across both.
TEST_F(RelayProcessTest, TwoInstancesOnPostgresqlShareMailboxesAndLimits) {
    // The database is new for this test, so the mailboxes start empty.
    const std::string db = yol::test::PostgresCluster::shared().new_database();
    const std::vector<std::string> flags = {"--max-mailbox-envelopes", "10", "--max-sender-share-percent", "100"};
    RelayProcess a(dir_.path(), flags, db, "relay-a.log");
    // Same directory, and so the same key: one relay_key_ works for clients of both instances.
    RelayProcess b(dir_.path(), flags, db, "relay-b.log");

    auto via_a = client(a, alice_);
    auto id = run_on(io_, via_a.deliver(bob_.public_key, Bytes{'h', 'i'}));
    ASSERT_TRUE(id) << id.error().text();
    auto bob_b = client(b, bob_);
    // Stored through a, fetched and acknowledged through b, and then gone when bob asks a again,
    // so neither instance may answer from a view of its own.
    auto fetched = run_on(io_, bob_b.fetch(10));
    ASSERT_TRUE(fetched) << fetched.error().text();
    ASSERT_EQ(fetched->envelopes.size(), 1u);
    EXPECT_EQ(fetched->envelopes[0].id, *id);
    EXPECT_EQ(fetched->envelopes[0].from, alice_.public_key);
    auto acked = run_on(io_, bob_b.ack({*id}));
    ASSERT_TRUE(acked && *acked == 1u);
    auto bob_a = client(a, bob_);
    EXPECT_TRUE(run_on(io_, bob_a.fetch(10))->envelopes.empty());

    // 30 deliveries at once, half through each: exactly 10 are stored.
    int stored = 0;
    std::vector<std::string> errors;
    auto one = [&](RelayClient c) -> asio::awaitable<void> {
        // alice is the only sender, which is why the flags give one sender the whole mailbox.
        auto op = c.deliver(bob_.public_key, Bytes{'x'});
        auto r = co_await std::move(op);
        if (r)
            ++stored;
        else
            errors.push_back(r.error().text());
    };
    // Odd numbers go through a and even ones through b, 15 each. If each instance counted for
    // itself, up to 20 could be stored instead of 10.
    for (int i = 0; i < 30; ++i) asio::co_spawn(io_, one(client(i % 2 ? a : b, alice_)), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io_.restart();
    io_.run();
    EXPECT_EQ(stored, 10);
    // Each of the refused deliveries must name the full mailbox, so a conflict between the two
    // instances in the database must not reach a client as some other error.
    for (const auto& e : errors) EXPECT_EQ(e, "relay: mailbox-full: mailbox holds 10 envelopes (max 10)");
    EXPECT_EQ(run_on(io_, bob_b.fetch(100))->envelopes.size(), 10u);
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

}  // namespace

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
#include "support/processes.hpp"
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

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    auto wrapper = [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
        auto value = co_await std::move(t);
        o.emplace(std::move(value));
    };
    auto op = wrapper(std::move(task), out);
    asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
    return std::move(*out);
}

// One raw request over a fresh channel; the reply's plaintext or the channel error text.
asio::awaitable<std::string> raw_exchange(tcp::endpoint relay, KeyPair own, Key32 relay_key, Bytes request,
                                          Bytes* reply) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = co_await yol::noise::connect_with_timeout(executor, relay);
    if (!socket) co_return "connect: " + socket.error();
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

// How a connection that sends nothing further ends: true when the relay closed it.
bool closed_by_peer(tcp::socket& socket) {
    std::uint8_t byte;
    std::error_code ec;
    asio::read(socket, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

class RelayProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto made = run_to_end({YOL_RELAY_PATH, "keygen", "--key", (dir_ / "relay.key").string()});
        ASSERT_EQ(made.code, 0);
        auto loaded = yol::relay::server::load_key_file(dir_ / "relay.key");
        ASSERT_TRUE(loaded) << loaded.error();
        relay_key_ = loaded->public_key;
        ASSERT_EQ(made.out, yol::hex_encode(relay_key_) + "\n");
    }

    RelayClient client(const RelayProcess& relay, const KeyPair& own) {
        return RelayClient(io_.get_executor(), relay.endpoint(), own, relay_key_);
    }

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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string before = yol::test::read_file(path);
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
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 101),
              "relay: too-large: envelope too large: 101 bytes (max 100)");
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 100), "");
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 1),
              "relay: mailbox-full: mailbox holds 1 envelopes (max 1)");

    Bytes reply;
    const std::string err = run_on(io_, raw_exchange(relay.endpoint(), alice_, relay_key_, Bytes{0xFF}, &reply));
    ASSERT_EQ(err, "");
    auto decoded = decode_relay_message(reply);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_TRUE(std::holds_alternative<Error>(*decoded)) << variant_name(*decoded);
    EXPECT_EQ(std::get<Error>(*decoded).code, "bad-request");

    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    const std::string alice_prefix = yol::hex_encode(std::span(alice_.public_key.data(), 4));
    for (const char* reason : {"too-large", "mailbox-full", "bad-request"}) {
        EXPECT_NE(log.find("127.0.0.1:"), std::string::npos);
        EXPECT_NE(log.find(std::string("[") + alice_prefix + "] refused: " + reason), std::string::npos)
            << reason << "\n" << log;
    }
    // Keys appear only as a short prefix.
    for (const auto& key : {alice_.public_key, bob_.public_key})
        EXPECT_EQ(log.find(yol::hex_encode(key)), std::string::npos) << log;
}

TEST_F(RelayProcessTest, ConcurrentDeliveriesAreEachStoredOnceWithinTheMailboxLimit) {
    RelayProcess relay(dir_.path(), {"--max-mailbox-envelopes", "40", "--max-fetch", "25"});
    const KeyPair carol = yol::test::random_key_pair();
    constexpr int kToBob = 60;
    constexpr int kToCarol = 20;
    struct Sent {
        Key32 to;
        Bytes envelope;
        std::string error;  // empty when stored
        EnvelopeId id{};
    };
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
    for (auto& s : sent) asio::co_spawn(io_, one(client(relay, alice_), s), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io_.restart();
    io_.run();

    // Everything a mailbox owner can take, acknowledging as they go.
    auto drain = [&](const KeyPair& owner) {
        std::map<EnvelopeId, Bytes> got;
        auto c = client(relay, owner);
        for (int round = 0; round < 10; ++round) {
            auto page = run_on(io_, c.fetch(100));
            EXPECT_TRUE(page) << page.error().text();
            if (!page || page->envelopes.empty()) break;
            std::vector<EnvelopeId> ids;
            for (const auto& e : page->envelopes) {
                EXPECT_TRUE(got.emplace(e.id, e.envelope).second) << "handed out twice";
                ids.push_back(e.id);
            }
            auto acked = run_on(io_, c.ack(ids));
            EXPECT_TRUE(acked && *acked == ids.size());
        }
        return got;
    };
    const auto bob_got = drain(bob_);
    const auto carol_got = drain(carol);

    int bob_stored = 0;
    for (const auto& s : sent) {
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
    EXPECT_EQ(bob_got.size(), 40u) << "nothing stored beyond what was acknowledged";
    EXPECT_EQ(carol_got.size(), static_cast<std::size_t>(kToCarol));
    EXPECT_EQ(relay.stop(), 0);
}

TEST_F(RelayProcessTest, IdleConnectionsAreDroppedAtTheirTimeLimits) {
    RelayProcess relay(dir_.path(), {"--handshake-timeout-ms", "300", "--request-timeout-ms", "300"});

    // Connects and never starts the handshake.
    tcp::socket silent(io_);
    silent.connect(relay.endpoint());
    EXPECT_TRUE(closed_by_peer(silent));

    // Completes the handshake and never sends a request.
    auto handshake_only = [&]() -> asio::awaitable<bool> {
        auto executor = co_await asio::this_coro::executor;
        auto socket = co_await yol::noise::connect_with_timeout(executor, relay.endpoint());
        if (!socket) co_return false;
        auto channel = co_await yol::noise::initiator_handshake(std::move(socket).value(), alice_, relay_key_);
        if (!channel) co_return false;
        auto got = co_await channel->recv_transport();
        co_return !got && got.error().kind() == yol::PairingError::Kind::Io;
    };
    auto task = handshake_only();
    EXPECT_TRUE(run_on(io_, std::move(task)));

    // The relay still serves.
    EXPECT_EQ(deliver_error(relay, alice_, bob_.public_key, 10), "");
    EXPECT_EQ(relay.stop(), 0);
    const std::string log = relay.log();
    EXPECT_NE(log.find("handshake failed: handshake time limit"), std::string::npos) << log;
    EXPECT_NE(log.find("no request: request time limit"), std::string::npos) << log;
}

TEST_F(RelayProcessTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    RelayProcess relay(dir_.path(), {"--max-connections", "1", "--handshake-timeout-ms", "60000"});
    tcp::socket holder(io_);
    holder.connect(relay.endpoint());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the relay accept it

    tcp::socket extra(io_);
    extra.connect(relay.endpoint());
    EXPECT_TRUE(closed_by_peer(extra));

    holder.close();
    // The slot is free again once the relay notices the close.
    std::string err = "not tried";
    for (int i = 0; i < 50 && !err.empty(); ++i) {
        err = deliver_error(relay, alice_, bob_.public_key, 10);
        if (!err.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_NE(relay.log().find("refused: connection limit reached (1)"), std::string::npos) << relay.log();
}

}  // namespace

// Links to the built yol-relay: a device attached with LinkClient is rung when mail for it is
// stored, whichever instance took it, and keeps being rung when others misbehave.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "support/fake_relay.hpp"
#include "support/postgres.hpp"
#include "support/processes.hpp"
#include "support/run_on.hpp"
#include "support/temp_dir.hpp"
#include "yol/noise/channel.hpp"
#include "yol/relay/client.hpp"
#include "yol/relay/link_client.hpp"
#include "yol/relay/server/key_file.hpp"
#include "yol/relay/server/relay_server.hpp"
#include "yol/relay/server/sqlite_store.hpp"

namespace {

using namespace yol::relay;
using namespace std::chrono_literals;
using asio::ip::tcp;
using yol::Key32;
using yol::KeyPair;
using yol::test::RelayProcess;

using yol::test::run_on;

// A device holding its link through LinkClient on a thread of its own; what it heard.
class LinkedDevice {
public:
    struct Ring {
        Key32 from;
        EnvelopeId id;
    };

    // Both callbacks run on thread_ and take mu_ before they append, while the test's thread reads
    // under the same lock. The notify after an append is what wakes wait_status and wait_ring;
    // without it they would sleep on until their limit and pass or fail late.
    LinkedDevice(const tcp::endpoint& relay, const KeyPair& own, const Key32& relay_key,
                 std::chrono::milliseconds silence_limit = kLinkSilenceLimit)
        : client_(io_.get_executor(), relay, own, relay_key,
                  LinkCallbacks{[this](const Key32& from, const EnvelopeId& id) {
                                    std::lock_guard lock(mu_);
                                    rings_.push_back({from, id});
                                    cv_.notify_all();
                                },
                                [this](LinkStatus s) {
                                    std::lock_guard lock(mu_);
                                    statuses_.push_back(s);
                                    cv_.notify_all();
                                }},
                  LinkRetryPolicy{200ms, 1'000ms, 60'000ms, 75'000ms}, silence_limit) {
        // The thread starts last, when the members its handlers touch have been built.
        client_.start();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The join has to come before the members go: until then thread_ may still run a callback that
    // locks mu_ or appends to a vector. Resetting work_ and stopping io_ make run() return, even
    // with a retry timer pending. A std::thread destroyed while joinable would end the process.
    ~LinkedDevice() {
        client_.stop();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // Looks at the latest status alone. It returns at once if that is already the wanted one, and
    // misses a status that was replaced before the wait woke. A test that expects a second Up must
    // therefore wait for the Down between them first.
    bool wait_status(LinkStatus wanted, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return !statuses_.empty() && statuses_.back() == wanted; });
    }
    // The ring for `id`, once it came.
    std::optional<Ring> wait_ring(const EnvelopeId& id, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        std::optional<Ring> found;
        // The whole list is searched on each wake, so a ring that came before the call counts too.
        // The result of wait_for can be dropped: `found` is set exactly when the predicate held,
        // and stays empty after the limit.
        cv_.wait_for(lock, limit, [&] {
            for (const auto& r : rings_)
                if (r.id == id) found = r;
            return found.has_value();
        });
        return found;
    }
    std::vector<Ring> rings() {
        // Hands out a copy made under the lock, as the io thread may append at the same time.
        std::lock_guard lock(mu_);
        return rings_;
    }
    std::vector<LinkStatus> statuses() {
        std::lock_guard lock(mu_);
        return statuses_;
    }

private:
    asio::io_context io_;
    // Keeps run() from returning while the client has nothing pending.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Ring> rings_;
    std::vector<LinkStatus> statuses_;
    // Declared after io_, the mutex and the vectors, so it is built after them and destroyed
    // before them; its callbacks use them.
    LinkClient client_;
    std::thread thread_;
};

// A link opened by hand from `source`: the channel after the relay's answer to LinkAttach, or
// nothing when the relay closed it first. `rcvbuf` > 0 shrinks the receive buffer beforehand.
struct RawLink {
    // Both fields stay empty when connecting, the handshake, sending or receiving fails. A reply
    // that doesn't decode leaves `answer` empty with the channel still open.
    std::optional<yol::noise::SecureChannel> channel;
    std::optional<RelayMessage> answer;
};
RawLink raw_link(asio::io_context& io, const char* source, const tcp::endpoint& relay, const KeyPair& own,
                 const Key32& relay_key, int rcvbuf = 0) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // them across its suspensions.
    auto task = [](tcp::socket socket, KeyPair own, Key32 relay_key) -> asio::awaitable<RawLink> {
        RawLink out;
        auto channel = co_await yol::noise::initiator_handshake(std::move(socket), own, relay_key, 5s);
        if (!channel) co_return out;
        const auto request = encode_relay_message(LinkAttach{});
        // The span points into `request`, a named local that lives in the coroutine frame until
        // the send is done.
        const std::span<const std::uint8_t> view = request;
        if (!co_await channel->send_transport(view)) co_return out;
        auto got = co_await channel->recv_transport();
        if (!got) co_return out;
        auto decoded = decode_relay_message(*got);
        if (decoded) out.answer = std::move(decoded).value();
        out.channel.emplace(std::move(channel).value());
        co_return out;
    };
    tcp::socket s(io);
    s.open(tcp::v4());
    // Has to happen before connect, because the receive window offered in the TCP handshake
    // depends on this buffer.
    if (rcvbuf > 0) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    std::error_code ec;
    s.connect(relay, ec);
    if (ec) return {};
    return run_on(io, task(std::move(s), own, relay_key));
}

// True when the relay ended the connection (end of stream or reset), reading what is left.
bool ended_by_relay(tcp::socket& socket, std::chrono::milliseconds limit) {
    // Polls without blocking, so `limit` holds even if the relay neither sends nor closes. Bytes
    // that arrive are thrown away and the next read follows at once; with nothing to read it
    // sleeps 20 ms. The socket stays in non-blocking mode afterwards.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t buffer[4096];
    socket.non_blocking(true);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
        if (ec == asio::error::would_block) std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Proportional memory of a process in KiB, or -1 when the line is absent. The leading newline ties
// the match to the start of a line, so "SwapPss:" can't match. The 5 skips "\nPss:", and stol
// passes the blanks and stops at the unit: "Pss:   5120 kB" gives 5120.
long pss_kib(pid_t pid) {
    const std::string rollup = yol::test::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const auto at = rollup.find("\nPss:");
    return at == std::string::npos ? -1 : std::stol(rollup.substr(at + 5));
}

class RelayLinkTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on
    // relay_key_ being the public half of the key in dir_. Clients need it for the handshake.
    void SetUp() override {
        const auto made = yol::test::run_to_end({YOL_RELAY_PATH, "keygen", "--key", (dir_ / "relay.key").string()});
        ASSERT_EQ(made.code, 0);
        auto loaded = yol::relay::server::load_key_file(dir_ / "relay.key");
        ASSERT_TRUE(loaded) << loaded.error();
        relay_key_ = loaded->public_key;
    }

    // Uses EXPECT, since ASSERT can't be used in a function that returns a value. After a failure
    // the test is marked failed and goes on with a value-initialised id.
    EnvelopeId deliver(const RelayProcess& relay, const KeyPair& from, const Key32& to) {
        RelayClient c(io_.get_executor(), relay.endpoint(), from, relay_key_);
        auto id = run_on(io_, c.deliver(to, Bytes{'h', 'i'}));
        EXPECT_TRUE(id) << id.error().text() << "\n" << relay.log();
        return id ? *id : EnvelopeId{};
    }

    yol::test::TempDir dir_;
    Key32 relay_key_{};
    asio::io_context io_;
    KeyPair ann_ = yol::test::random_key_pair();
    KeyPair bob_ = yol::test::random_key_pair();
    KeyPair cat_ = yol::test::random_key_pair();
};

TEST_F(RelayLinkTest, TheAttachedDeviceIsRungForItsOwnMailOnly) {
    RelayProcess relay(dir_.path(), {});
    LinkedDevice bob(relay.endpoint(), bob_, relay_key_);
    ASSERT_TRUE(bob.wait_status(LinkStatus::Up)) << relay.log();

    const EnvelopeId first = deliver(relay, ann_, bob_.public_key);
    const auto ring = bob.wait_ring(first);
    ASSERT_TRUE(ring) << "no ring for the envelope stored for bob";
    EXPECT_EQ(ring->from, ann_.public_key);
    // Cat's envelope goes in between bob's two. If it rang bob as well, the list would hold three
    // rings instead of two.
    deliver(relay, ann_, cat_.public_key);
    const EnvelopeId second = deliver(relay, cat_, bob_.public_key);
    ASSERT_TRUE(bob.wait_ring(second));
    EXPECT_EQ(bob.rings().size(), 2u) << "cat's mail rang bob";

    // The ring is only a doorbell: the envelope waits in the mailbox until fetched and acked.
    RelayClient fetcher(io_.get_executor(), relay.endpoint(), bob_, relay_key_);
    // Fetching runs over a connection of its own while the link stays attached. Both envelopes are
    // still there, so ringing took nothing out of the mailbox.
    auto fetched = run_on(io_, fetcher.fetch(10));
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(fetched->envelopes.size(), 2u);

    // A tunnel through the link is not offered.
    RelayClient tunneler(io_.get_executor(), relay.endpoint(), ann_, relay_key_);
    auto tunnel = run_on(io_, tunneler.request(LinkTunnel{Bytes(32, 1), Bytes{1, 2}}));
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    // request() returns the relay's Error as an ordinary reply message, so the refusal is looked
    // for inside the value and not in error().
    const auto* refused = std::get_if<Error>(&*tunnel);
    ASSERT_NE(refused, nullptr) << variant_name(*tunnel);
    EXPECT_EQ(refused->code, "unsupported");
    // The list opens with the Down reported before the first attach. No further Down means that
    // neither the fetch nor the refused tunnel disturbed the link.
    EXPECT_EQ(bob.statuses(), (std::vector<LinkStatus>{LinkStatus::Down, LinkStatus::Up}));
}

TEST_F(RelayLinkTest, ASecondAttachReplacesTheFirst) {
    RelayProcess relay(dir_.path(), {});
    // Opened by hand because a LinkClient would attach again after being replaced and push the
    // second link out in turn. The raw channel also gives the test a socket on which to see the
    // close.
    RawLink first = raw_link(io_, "127.0.0.1", relay.endpoint(), bob_, relay_key_);
    ASSERT_TRUE(first.answer && std::holds_alternative<LinkAttachAck>(*first.answer));
    LinkedDevice bob(relay.endpoint(), bob_, relay_key_);
    ASSERT_TRUE(bob.wait_status(LinkStatus::Up));
    EXPECT_TRUE(ended_by_relay(first.channel->socket(), 5s)) << "the older link stayed open";
    const EnvelopeId id = deliver(relay, ann_, bob_.public_key);
    EXPECT_TRUE(bob.wait_ring(id)) << "the newer link was not rung";
}

TEST_F(RelayLinkTest, AKilledRelayIsAttachedAgainOnceItIsBack) {
    auto relay = std::make_unique<RelayProcess>(dir_.path(), std::vector<std::string>{});
    // bob keeps dialling the endpoint he was built with, so the second relay has to listen on the
    // same port.
    const unsigned short port = relay->endpoint().port();
    LinkedDevice bob(relay->endpoint(), bob_, relay_key_);
    ASSERT_TRUE(bob.wait_status(LinkStatus::Up));
    relay->kill();
    // Without this wait the next one could return at once on the Up from before the kill.
    ASSERT_TRUE(bob.wait_status(LinkStatus::Down));
    // The new process is started before the assignment destroys the old object, so it is the kill
    // above that frees the port. A separate log name keeps the two runs apart.
    relay = std::make_unique<RelayProcess>(dir_.path(), std::vector<std::string>{}, "", "relay-again.log", "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(bob.wait_status(LinkStatus::Up, 10s)) << "no new link within the back-off";
    const EnvelopeId id = deliver(*relay, ann_, bob_.public_key);
    EXPECT_TRUE(bob.wait_ring(id));
}

TEST_F(RelayLinkTest, ARelayThatAnswersLinkAttachWithAnErrorMeansNoLink) {
    yol::test::FakeRelay older;
    older.reply_with(Error{"unsupported", "unsupported request: LinkAttach"});
    LinkedDevice bob(older.endpoint(), bob_, older.public_key());
    ASSERT_TRUE(bob.wait_status(LinkStatus::Unsupported));
    ASSERT_TRUE(older.wait_handled(1));
    // The pause is longer than the 200 ms that leads the device's retry policy, so an ordinary
    // retry would show up as a second accepted connection.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(older.accepted(), 1u) << "a relay without links is not asked again at once";
    EXPECT_EQ(bob.statuses(), (std::vector<LinkStatus>{LinkStatus::Down, LinkStatus::Unsupported}));
}

TEST_F(RelayLinkTest, HellosKeepAnIdleLinkUpAndSilenceEndsIt) {
    // A relay in this process whose Hello comes every 100 ms; the device gives up after 400 ms.
    auto key = yol::relay::server::load_key_file(dir_ / "relay.key");
    ASSERT_TRUE(key);
    auto store = yol::relay::server::SqliteMailboxStore::open(dir_ / "inproc.sqlite", {});
    ASSERT_TRUE(store) << store.error();
    asio::io_context relay_io;
    auto work = asio::make_work_guard(relay_io);
    yol::relay::server::ServerOptions options;
    // Four Hellos fit into the device's silence limit of 400 ms, so one that comes a little late
    // doesn't end the link.
    options.link.hello_interval = 100ms;
    auto server = yol::relay::server::RelayServer::bind(relay_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                                        *key, std::move(store).value(), options, {});
    ASSERT_TRUE(server) << server.error();
    (*server)->start();
    std::thread relay_thread([&] { relay_io.run(); });
    {
        LinkedDevice bob((*server)->local_endpoint(), bob_, relay_key_, 400ms);
        ASSERT_TRUE(bob.wait_status(LinkStatus::Up));
        // Close to four silence limits long. If Hellos didn't count as life, at least one Down
        // would be in the list by now.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(bob.statuses(), (std::vector<LinkStatus>{LinkStatus::Down, LinkStatus::Up}))
            << "an idle link with its Hellos was taken for dead";
        EXPECT_EQ((*server)->attached_links(), 1u);
    }
    (*server)->stop();
    // The relay thread is joined before relay_io and the server go out of scope, since its
    // handlers use both.
    work.reset();
    relay_io.stop();
    relay_thread.join();

    // A relay that answers and then says nothing: the device takes the link for dead and attaches again.
    yol::test::FakeRelay mute;
    mute.reply_with(LinkAttachAck{"0", 16});
    LinkedDevice cat(mute.endpoint(), cat_, mute.public_key(), 400ms);
    ASSERT_TRUE(cat.wait_status(LinkStatus::Up));
    // A Down within 1 s must come from the device's own 400 ms limit, as the fake relay hangs up
    // later than that.
    ASSERT_TRUE(cat.wait_status(LinkStatus::Down, 1s)) << "the relay itself hangs up only after 2 s";
    ASSERT_TRUE(cat.wait_status(LinkStatus::Up, 3s));
    // At least two, not exactly two: the cycle of attaching and falling silent goes on while the
    // test looks.
    EXPECT_GE(mute.accepted(), 2u);
}

TEST_F(RelayLinkTest, ADeviceThatNeverReadsAndAFloodOfMadeUpKeysLeaveOthersRung) {
    // The raised rates and mailbox limits let thousands of deliveries and connections from a few
    // addresses through, so that what stops them is the link handling and the connection share
    // under test. Statistics every second put link-drops into the log while the relay runs.
    RelayProcess relay(dir_.path(), {"--address-connections-per-sec", "100000", "--address-connection-burst",
                                     "100000", "--address-deliveries-per-sec", "100000", "--address-delivery-burst",
                                     "100000", "--max-mailbox-envelopes", "100000", "--max-sender-share-percent",
                                     "100", "--unclaimed-share-percent", "100", "--stats-interval-secs", "1"});
    LinkedDevice bob(relay.endpoint(), bob_, relay_key_);
    ASSERT_TRUE(bob.wait_status(LinkStatus::Up));
    // Taken with bob attached but before cat and the flood, so the growth measured at the end
    // includes both.
    const long before = pss_kib(relay.pid());

    // Cat attaches with a tiny receive buffer and never reads: once what the relay sends no
    // longer fits, cat is dropped.
    RawLink cat = raw_link(io_, "127.0.0.2", relay.endpoint(), cat_, relay_key_, 2048);
    ASSERT_TRUE(cat.answer && std::holds_alternative<LinkAttachAck>(*cat.answer));
    bool dropped = false;
    for (int i = 0; i < 2000 && !dropped; ++i) {
        deliver(relay, ann_, cat_.public_key);
        // The log is read after every 50th delivery, at i = 49, 99 and so on.
        if (i % 50 == 49) dropped = relay.log().find("link-drops=1") != std::string::npos;
    }
    // A drop shows in the log only with the next statistics, up to a second later, so this waits
    // as long as 30 times 100 ms, or 3 s.
    for (int i = 0; i < 30 && !dropped; ++i, std::this_thread::sleep_for(100ms))
        dropped = relay.log().find("link-drops=1") != std::string::npos;
    EXPECT_TRUE(dropped) << relay.log();

    // One address opens links for 2,000 made-up keys: it holds its share of connections, no more.
    std::vector<RawLink> held;
    int attached = 0;
    for (int i = 0; i < 2000; ++i) {
        RawLink link = raw_link(io_, "127.0.0.3", relay.endpoint(), yol::test::random_key_pair(), relay_key_);
        if (link.answer && std::holds_alternative<LinkAttachAck>(*link.answer)) {
            ++attached;
            // Holding the link keeps its place taken. If it were closed here, the relay could give
            // the place to a later key and the count would pass 64.
            held.push_back(std::move(link));
        }
    }
    EXPECT_EQ(attached, 64) << "one address's share of connections";

    const EnvelopeId id = deliver(relay, ann_, bob_.public_key);
    EXPECT_TRUE(bob.wait_ring(id)) << "bob was not rung with the flood attached";
    // Measured while `held` still keeps the 64 links open.
    const long after = pss_kib(relay.pid());
    EXPECT_LT(after - before, 16 * 1024) << "relay memory grew from " << before << " to " << after << " KiB";
}

TEST_F(RelayLinkTest, ADeliveryThroughOneInstanceRingsTheDeviceAttachedToAnother) {
    const std::string db = yol::test::PostgresCluster::shared().new_database();
    // Both processes get the same directory, and so the same key, and the same database; their
    // logs have different names.
    RelayProcess one(dir_.path(), {}, db, "relay-1.log");
    RelayProcess two(dir_.path(), {}, db, "relay-2.log");
    LinkedDevice bob(two.endpoint(), bob_, relay_key_);
    ASSERT_TRUE(bob.wait_status(LinkStatus::Up)) << two.log();
    const EnvelopeId id = deliver(one, ann_, bob_.public_key);
    const auto ring = bob.wait_ring(id);
    ASSERT_TRUE(ring) << one.log() << two.log();
    EXPECT_EQ(ring->from, ann_.public_key);
    // This one is stored by the instance bob is attached to. Were he rung once directly and once
    // more by way of the shared database, the list would hold three rings.
    const EnvelopeId local = deliver(two, cat_, bob_.public_key);
    EXPECT_TRUE(bob.wait_ring(local));
    EXPECT_EQ(bob.rings().size(), 2u) << "rung twice for one envelope";
    // bob is still attached here, so an open link must not keep a relay from exiting with 0.
    EXPECT_EQ(one.stop(), 0);
    EXPECT_EQ(two.stop(), 0);
}

}  // namespace

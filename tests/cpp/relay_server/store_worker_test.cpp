/*
 * Drives the relay's store worker and server against a store whose commits can be held open, to
 * pin down batching, per-delivery outcomes, shutdown and network independence. A delivery enters
 * through the worker, reaches the store as part of a batch, blocks there on a gate, and its
 * outcome comes back through a callback that fills an indexed slot. The usual order is to submit
 * one delivery, wait until its batch has entered the store, queue more work behind it, then open
 * the gate. Without that wait, the first delivery could share a batch with later ones and the
 * expected groupings would no longer be certain.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/fake_relay.hpp"
#include "yol/noise/channel.hpp"
#include "yol/relay/client.hpp"
#include "yol/relay/server/relay_server.hpp"
#include "yol/relay/server/store_worker.hpp"

namespace {

using namespace yol::relay::server;
using yol::unexpected;
using yol::relay::Bytes;
using namespace std::chrono_literals;

template <class T>
using StoreResult = yol::Result<T, StoreError>;

// Records every batch; the first one waits until the test opens the gate, so the test can
// queue work while a "commit" is in progress. Envelope "full" is refused, "throw" throws.
class GatedStore final : public MailboxStore {
public:
    // The batch is recorded and announced before the gate is checked, so a recorded batch means
    // "entered", not "finished". Outcomes are built in input order, one per delivery, because the
    // caller matches them by position.
    std::vector<DeliverOutcome> deliver_batch(std::span<const Delivery> batch) override {
        std::unique_lock lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& d : batch) texts.emplace_back(d.envelope.begin(), d.envelope.end());
        batches_.push_back(texts);
        changed_.notify_all();
        // Waiting releases the mutex, which lets the test thread read the batches and open the
        // gate while this call is still blocked.
        changed_.wait(lock, [&] { return open_; });
        std::vector<DeliverOutcome> out;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // The exception discards outcomes already built for earlier entries, so the worker
            // receives none for this batch, even for deliveries that would have been stored.
            if (texts[i] == "throw") throw std::runtime_error("disk on fire");
            StoredEnvelope e;
            e.envelope = batch[i].envelope;
            if (texts[i] == "full")
                out.emplace_back(unexpected(StoreError{StoreError::Kind::MailboxFull, "full"}));
            else
                out.emplace_back(std::move(e));
        }
        return out;
    }
    StoreResult<StoredEnvelope> deliver(const Key32&, const Key32&, std::span<const std::uint8_t>,
                                               std::uint64_t) override {
        // Turns any use of the single-delivery path into a visible failure instead of a batch that
        // is silently absent from the record.
        throw std::logic_error("the worker must use deliver_batch");
    }
    StoreResult<FetchPage> fetch(const Key32&, std::uint32_t, std::uint64_t, const FetchFit&) override {
        return FetchPage{};
    }
    StoreResult<std::uint32_t> ack(const Key32&, std::span<const EnvelopeId>) override { return 0u; }
    StoreResult<std::uint64_t> purge_expired(std::uint64_t) override { return 0ull; }
    StoreResult<void> note_owner(const Key32&, std::uint64_t) override { return {}; }
    StoreResult<std::uint32_t> set_senders(const Key32&, std::span<const Key32> senders, std::uint64_t,
                                           std::span<const std::uint8_t>) override {
        return static_cast<std::uint32_t>(senders.size());
    }

    // Returns once n batches have entered the store. With the gate closed, n = 1 means the worker
    // is held inside its first commit and later submissions must queue.
    void wait_for_batches(std::size_t n) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return batches_.size() >= n; }));
    }
    // The gate never closes again, so later batches pass straight through and opening it twice is
    // harmless.
    void open_gate() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so the comparison in a test does not race with the
    // worker.
    std::vector<std::vector<std::string>> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::vector<std::string>> batches_;
};

// Outcomes as they arrive, by submission index.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> by_index;
    std::size_t count = 0;

    // The slots are allocated up front: callbacks only assign by index, and the size doubles as
    // the number of answers to wait for.
    explicit Answers(std::size_t n) : by_index(n) {}
    // The callback keeps a pointer to this object, which therefore has to stay in place until the
    // callback has run.
    StoreWorker::DeliverDone slot(std::size_t i) {
        return [this, i](DeliverOutcome o) {
            std::lock_guard lock(mutex);
            // Flattens an outcome to text so a whole run compares as one vector: success gives
            // "stored a", an Internal error "internal: " plus its detail, and any other error kind
            // "refused: " plus its detail.
            by_index[i] = o ? "stored " + std::string(o->envelope.begin(), o->envelope.end())
                            : (o.error().kind == StoreError::Kind::Internal ? "internal: " : "refused: ") +
                                  o.error().detail;
            ++count;
            changed.notify_all();
        };
    }
    // Gives false after ten seconds, so a lost callback fails the test instead of hanging it.
    bool wait_all() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return count == by_index.size(); });
    }
    std::size_t answered() {
        std::lock_guard lock(mutex);
        return count;
    }
};

// Only the envelope varies, since it is the only field the gated store looks at.
Delivery text_delivery(const std::string& text) { return Delivery{{}, {}, Bytes(text.begin(), text.end()), 1, {}}; }

TEST(StoreWorkerTest, DeliveriesQueuedDuringACommitShareTheNextOneAndEachGetsItsOwnOutcome) {
    auto store = std::make_shared<GatedStore>();
    StoreWorker worker(store);
    const std::vector<std::string> texts = {"first", "a", "full", "b", "c"};
    Answers answers(texts.size());

    worker.deliver(text_delivery(texts[0]), answers.slot(0));
    store->wait_for_batches(1);  // the first commit is now in progress
    // These four submissions pile up behind the held commit, which is what makes them eligible for
    // one shared batch.
    for (std::size_t i = 1; i < texts.size(); ++i) worker.deliver(text_delivery(texts[i]), answers.slot(i));
    bool job_ran = false;
    // A true result means the job was accepted, not that it has run; it sits behind the blocked
    // commit.
    EXPECT_TRUE(worker.run([&](MailboxStore&) { job_ran = true; }));
    EXPECT_EQ(answers.answered(), 0u) << "nobody is answered before their commit";

    store->open_gate();
    ASSERT_TRUE(answers.wait_all());
    // The refused "full" stays in the same batch as its neighbours, and b and c after it are still
    // stored.
    EXPECT_EQ(store->batches(), (std::vector<std::vector<std::string>>{{"first"}, {"a", "full", "b", "c"}}));
    EXPECT_EQ(answers.by_index,
              (std::vector<std::string>{"stored first", "stored a", "refused: full", "stored b", "stored c"}));
    worker.stop();
    // Read only after stop() has let the worker finish its queue, so the plain bool needs no lock.
    EXPECT_TRUE(job_ran);
}

TEST(StoreWorkerTest, BatchesAreCappedAndAThrowingStoreFailsTheWholeBatch) {
    auto store = std::make_shared<GatedStore>();
    // With a cap of two, the four deliveries queued behind "first" split in order into {a, b} and
    // {throw, c}.
    StoreWorker worker(store, 2);
    const std::vector<std::string> texts = {"first", "a", "b", "throw", "c"};
    Answers answers(texts.size());
    worker.deliver(text_delivery(texts[0]), answers.slot(0));
    store->wait_for_batches(1);
    for (std::size_t i = 1; i < texts.size(); ++i) worker.deliver(text_delivery(texts[i]), answers.slot(i));
    store->open_gate();
    ASSERT_TRUE(answers.wait_all());
    EXPECT_EQ(store->batches(), (std::vector<std::vector<std::string>>{{"first"}, {"a", "b"}, {"throw", "c"}}));
    // "c" shares its batch with "throw" and gets the same error, while a and b were answered from
    // an earlier batch and keep their success.
    EXPECT_EQ(answers.by_index, (std::vector<std::string>{"stored first", "stored a", "stored b",
                                                          "internal: deliver: disk on fire",
                                                          "internal: deliver: disk on fire"}));
}

TEST(StoreWorkerTest, StopFinishesQueuedWorkAndRefusesLaterDeliveries) {
    auto store = std::make_shared<GatedStore>();
    auto worker = std::make_unique<StoreWorker>(store);
    Answers answers(3);
    worker->deliver(text_delivery("first"), answers.slot(0));
    store->wait_for_batches(1);
    worker->deliver(text_delivery("queued"), answers.slot(1));
    // stop() blocks until the held commit ends, so it needs its own thread; called here, it would
    // keep the gate from ever being opened.
    std::thread stopper([&] { worker->stop(); });
    std::this_thread::sleep_for(50ms);  // stop() is now waiting for the worker
    store->open_gate();
    stopper.join();
    // Checked straight after the join without waiting: both accepted deliveries must have been
    // answered by the time stop() returns.
    EXPECT_EQ(answers.answered(), 2u);
    // A delivery after the stop is still answered through its callback, with an error, so the
    // sender is not left waiting.
    worker->deliver(text_delivery("late"), answers.slot(2));
    bool late_job_ran = false;
    EXPECT_FALSE(worker->run([&](MailboxStore&) { late_job_ran = true; }));
    ASSERT_TRUE(answers.wait_all());
    EXPECT_EQ(answers.by_index,
              (std::vector<std::string>{"stored first", "stored queued", "internal: relay is stopping"}));
    EXPECT_FALSE(late_job_ran);
}

// The network side must not wait for the store: with a single network thread and a commit
// that does not finish, other clients still complete their handshakes.
TEST(RelayServerTest, HandshakesGoOnWhileACommitIsInProgress) {
    using asio::ip::tcp;
    auto store = std::make_shared<GatedStore>();
    const auto relay_key = yol::test::random_key_pair();
    asio::io_context io(1);
    // Port 0 lets the system pick a free port; the real one is read back from local_endpoint()
    // below.
    auto bound = RelayServer::bind(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0), relay_key, store, {}, nullptr);
    ASSERT_TRUE(bound) << bound.error();
    auto server = std::move(bound).value();
    server->start();
    const tcp::endpoint endpoint = server->local_endpoint();
    std::thread network([&] { io.run(); });

    asio::io_context client_io;
    // Keeps run() from returning on the client thread before the first coroutine is spawned.
    auto keep = asio::make_work_guard(client_io);
    std::thread clients([&] { client_io.run(); });
    // Runs on every exit, including a failed assertion, because destroying a joinable thread would
    // terminate the process. The gate opens first so the held commit can end; then the client loop
    // drains and joins, the server goes, and the network loop is stopped and joined.
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        store->open_gate();
        keep.reset();
        clients.join();
        server.reset();
        io.stop();
        network.join();
    }};

    const auto alice = yol::test::random_key_pair();
    yol::relay::RelayClient client(client_io.get_executor(), endpoint, alice, relay_key.public_key);
    auto deliver = [](yol::relay::RelayClient& c) -> asio::awaitable<std::string> {
        const Key32 to{};
        Bytes envelope{'w', 'a', 'i', 't'};
        auto op = c.deliver(to, std::move(envelope));
        auto r = co_await std::move(op);
        co_return r ? std::string("stored") : r.error().text();
    };
    auto delivered = asio::co_spawn(client_io, deliver(client), asio::use_future);
    // From here the delivery is inside the blocked store, so the handshake below really does
    // overlap a commit.
    store->wait_for_batches(1);

    // The parameters are taken by value because the coroutine frame outlives the call expression;
    // a reference to the temporary key pair would dangle.
    auto handshake = [](tcp::endpoint ep, yol::KeyPair own, Key32 relay) -> asio::awaitable<bool> {
        auto executor = co_await asio::this_coro::executor;
        auto socket = co_await yol::noise::connect_with_timeout(executor, ep);
        if (!socket) co_return false;
        auto channel = co_await yol::noise::initiator_handshake(std::move(socket).value(), own, relay);
        co_return channel.has_value();
    };
    auto shaken = asio::co_spawn(client_io, handshake(endpoint, yol::test::random_key_pair(), relay_key.public_key),
                                 asio::use_future);
    ASSERT_EQ(shaken.wait_for(10s), std::future_status::ready) << "the handshake waited for the store";
    EXPECT_TRUE(shaken.get());
    // A zero wait only polls: timeout means the delivery has no answer yet.
    EXPECT_EQ(delivered.wait_for(0s), std::future_status::timeout) << "answered before its commit";

    store->open_gate();
    EXPECT_EQ(delivered.get(), "stored");
}

}  // namespace

#include "yol/relay/server/relay_server.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <unordered_map>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "yol/noise/channel.hpp"
#include "yol/noise/timeout.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/file_system.hpp"
#include "yol/base/listen.hpp"
#include "yol/relay/server/link_registry.hpp"
#include "yol/relay/server/link_session.hpp"
#include "yol/relay/server/log_text.hpp"
#include "yol/relay/server/store_worker.hpp"

namespace yol::relay::server {

using asio::ip::tcp;
using yol::Result;
using yol::unexpected;
using Strand = asio::strand<asio::io_context::executor_type>;

struct RelayServer::Shared {
    Shared(asio::io_context& io_, tcp::acceptor acceptor_, const yol::KeyPair& key_,
           std::shared_ptr<MailboxStore> store_, ServerOptions options_, LogSink log_)
        : io(io_),
          acceptor_strand(asio::make_strand(io_)),
          acceptor(std::move(acceptor_)),
          purge_timer(acceptor_strand),
          stats_timer(acceptor_strand),
          deadline_timer(acceptor_strand),
          key(key_),
          store(std::move(store_)),
          worker(store),
          options(options_),
          limiter(options_.address),
          table(options_.connections),
          log(std::move(log_)) {}

    asio::io_context& io;
    Strand acceptor_strand;
    tcp::acceptor acceptor;
    asio::steady_timer purge_timer;
    asio::steady_timer stats_timer;
    asio::steady_timer deadline_timer;
    yol::KeyPair key;
    std::shared_ptr<MailboxStore> store;
    StoreWorker worker;  // every store call goes through it, off the network threads
    ServerOptions options;
    AddressLimiter limiter;
    ConnectionTable table;
    RelayStats stats;
    LogSink log;
    std::atomic<std::size_t> connections{0};  // served or still ending; the table counts places
    // How to end each connection in the table from outside it: its watchdog, on its strand.
    struct Ending {
        Strand strand;
        std::shared_ptr<yol::noise::SocketWatchdog> watchdog;
    };
    std::mutex endings_mutex;
    std::unordered_map<ConnectionTable::Id, Ending> endings;
    std::atomic<bool> stopped{false};
    LinkRegistry links;
    // Rare events logged per interval; the rest are only counted.
    static constexpr int kNotesPerInterval = 20;
    std::atomic<int> notes_left{kNotesPerInterval};
    std::atomic<std::uint64_t> notes_dropped{0};
    // Owners this process has told the store about, so that their fetches stay reads. Forgotten
    // when large and every hour, so that the store's last-seen time stays fresh.
    std::mutex owners_mutex;
    std::set<Key32> noted_owners;
    std::int64_t owners_cleared_ms = 0;
    static constexpr std::size_t kMaxNotedOwners = 65536;
    static constexpr std::int64_t kOwnerRefreshMs = 3'600'000;

    // True when the store must still hear that `owner` connected; it is then counted as told.
    bool first_sight(const Key32& owner) {
        const auto now = static_cast<std::int64_t>(yol::now_millis());
        std::lock_guard lock(owners_mutex);
        if (noted_owners.size() >= kMaxNotedOwners || now - owners_cleared_ms > kOwnerRefreshMs) {
            noted_owners.clear();
            owners_cleared_ms = now;
        }
        return noted_owners.insert(owner).second;
    }
    // The store could not be told: ask again next time.
    void forget_owner(const Key32& owner) {
        std::lock_guard lock(owners_mutex);
        noted_owners.erase(owner);
    }

    // The last look at the disk's free room.
    std::atomic<std::int64_t> disk_checked_ms{-1};
    std::atomic<bool> disk_low{false};

    void note(const std::string& line) {
        if (!log) return;
        if (notes_left.fetch_sub(1) > 0)
            log(line);
        else
            notes_dropped.fetch_add(1);
    }

    void add_ending(ConnectionTable::Id id, Ending ending) {
        std::lock_guard lock(endings_mutex);
        endings.emplace(id, std::move(ending));
    }

    void remove_ending(ConnectionTable::Id id) {
        std::lock_guard lock(endings_mutex);
        endings.erase(id);
    }

    // The connection's pending read or write wakes with an error and its coroutine ends.
    void end_connection(ConnectionTable::Id id, const char* reason) {
        std::lock_guard lock(endings_mutex);
        const auto it = endings.find(id);
        if (it == endings.end()) return;
        asio::post(it->second.strand, [w = it->second.watchdog, reason] { w->fire(reason); });
    }

    void log_summary(const char* label) {
        std::string summary = stats.take_summary();
        const std::uint64_t dropped = notes_dropped.exchange(0);
        notes_left.store(kNotesPerInterval);
        if (dropped) summary += (summary.empty() ? "" : " ") + std::string("notes-dropped=") + std::to_string(dropped);
        if (log && !summary.empty()) log(std::string(label) + ": " + summary);
    }

    // Checked at most once a second; a failed look counts as room enough.
    bool disk_nearly_full() {
        if (options.disk_path.empty() || options.min_free_disk_bytes == 0) return false;
        const auto now = static_cast<std::int64_t>(yol::now_millis());
        auto last = disk_checked_ms.load();
        if (last >= 0 && now - last < 1000) return disk_low.load();
        if (!disk_checked_ms.compare_exchange_strong(last, now)) return disk_low.load();
        const auto free_bytes = yol::free_disk_bytes(options.disk_path);
        const bool low = free_bytes && *free_bytes < options.min_free_disk_bytes;
        if (low != disk_low.exchange(low))
            note(low ? "disk nearly full: refusing deliveries (under " + std::to_string(options.min_free_disk_bytes) +
                           " bytes free)"
                     : "disk has room again: accepting deliveries");
        return low;
    }
};

namespace {

using SharedPtr = std::shared_ptr<RelayServer::Shared>;

using Watchdog = yol::noise::SocketWatchdog;

// Completes `handler` on its own executor with `value`; keeps that executor busy meanwhile.
template <class Handler>
struct PendingReply {
    explicit PendingReply(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;

    template <class T>
    static void complete(std::shared_ptr<PendingReply> self, T value) {
        auto ex = self->work.get_executor();
        asio::post(ex, [self = std::move(self), value = std::move(value)]() mutable {
            std::move(self->handler)(std::move(value));
            self->work.reset();
        });
    }
};

// The reply to a deposit, once the batch holding it has committed. The recipient's link on
// this instance is rung from the store's thread as soon as it is committed.
asio::awaitable<HandlerOutcome> store_deliver(StoreWorker& worker, const LinkRegistry& links, Delivery delivery) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(HandlerOutcome)>(
        [&worker, &links](auto handler, Delivery d) {
            using P = PendingReply<decltype(handler)>;
            auto pending = std::make_shared<P>(std::move(handler));
            const Key32 to = d.to;
            worker.deliver(std::move(d), [pending, &links, to](DeliverOutcome stored) {
                if (stored) links.ring(to, stored->from, stored->id);
                P::complete(pending, deliver_reply(stored));
            });
        },
        asio::use_awaitable, std::move(delivery));
}

HandlerOutcome internal_outcome(const std::string& detail) {
    HandlerOutcome out = refuse(ErrorCode::Internal, "storage failure");
    out.refusal = "internal: " + detail;
    return out;
}

// Runs `job(store)` on the store's thread and waits for its value without holding a network
// thread. An exception inside becomes `on_error(what)`; a worker that is stopping gives `stopping`.
template <class R, class Job, class OnError>
asio::awaitable<R> on_store_thread(StoreWorker& worker, Job job, OnError on_error, R stopping) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&worker](auto handler, Job j, OnError err, R stop_value) {
            using P = PendingReply<decltype(handler)>;
            auto pending = std::make_shared<P>(std::move(handler));
            const bool queued = worker.run([pending, j = std::move(j), err = std::move(err)](MailboxStore& store) {
                R out;
                try {
                    out = j(store);
                } catch (const std::exception& e) {
                    out = err(e.what());
                }
                P::complete(pending, std::move(out));
            });
            if (!queued) P::complete(pending, std::move(stop_value));
        },
        asio::use_awaitable, std::move(job), std::move(on_error), std::move(stopping));
}

template <class Work>
asio::awaitable<HandlerOutcome> store_run(StoreWorker& worker, Work work) {
    return on_store_thread<HandlerOutcome>(
        worker, [w = std::move(work)](MailboxStore& store) { return run_store_work(store, w); },
        [](const std::string& what) { return internal_outcome(what); },
        refuse(ErrorCode::Unavailable, "relay is stopping"));
}

// A coroutine of its own so an idle connection's frame does not carry the request's state.
asio::awaitable<HandlerOutcome> answer(RelayServer::Shared& shared, const AddressLimiter::Key& address,
                                       const Key32& caller, std::span<const std::uint8_t> request) {
    PreparedRequest prepared = prepare_request(caller, request, shared.options.handler, yol::now_millis());
    if (auto* ready = std::get_if<HandlerOutcome>(&prepared)) co_return std::move(*ready);
    if (auto* delivery = std::get_if<Delivery>(&prepared)) {
        const std::size_t size = delivery->envelope.size();
        if (!shared.limiter.try_deliver(address, size))
            co_return refuse(ErrorCode::RateLimited, "too many deliveries from this address; try again later");
        if (shared.disk_nearly_full()) co_return refuse(ErrorCode::RelayFull, "relay storage is full");
        // Stored bytes are counted per source network, like its connections.
        const auto source = AddressLimiter::prefix_of(address);
        delivery->source.assign(source.begin(), source.end());
        HandlerOutcome out = co_await store_deliver(shared.worker, shared.links, std::move(*delivery));
        if (out.refusal.empty()) {
            shared.stats.deliveries.fetch_add(1);
            shared.stats.bytes_in.fetch_add(size);
        }
        co_return out;
    }
    if (auto* fetch = std::get_if<FetchWork>(&prepared)) {
        fetch->note_owner = shared.first_sight(caller);
        const bool noting = fetch->note_owner;
        HandlerOutcome out = co_await store_run(shared.worker, std::move(*fetch));
        if (noting && !out.refusal.empty()) shared.forget_owner(caller);
        if (auto* result = std::get_if<FetchResult>(&out.reply)) {
            shared.stats.fetches.fetch_add(1);
            std::uint64_t bytes = 0;
            for (const auto& e : result->envelopes) bytes += e.envelope.size();
            shared.stats.bytes_out.fetch_add(bytes);
        }
        co_return out;
    }
    if (std::holds_alternative<AttachWork>(prepared)) {
        // Refused while stopping: a link would only hold the drain up.
        if (shared.stopped) co_return refuse(ErrorCode::Unavailable, "relay is stopping");
        // Recorded before the answer, so that other instances ring the link as soon as it is up.
        auto noted = on_store_thread<bool>(
            shared.worker, [caller](MailboxStore& store) { return bool(store.note_link(caller, true)); },
            [](const std::string&) { return false; }, false);
        co_await std::move(noted);
        co_return attach_reply();
    }
    if (auto* senders = std::get_if<SendersWork>(&prepared)) {
        // A list is kept by the relay like an envelope: it spends the address's delivery budget.
        if (!shared.limiter.try_deliver(address, senders->senders.size() * kDeviceKeyLen))
            co_return refuse(ErrorCode::RateLimited, "too many requests from this address; try again later");
        shared.first_sight(caller);  // set_senders notes the owner itself
        // Counted against the network that set it, like the envelopes it sends.
        const auto source = AddressLimiter::prefix_of(address);
        senders->source.assign(source.begin(), source.end());
        HandlerOutcome out = co_await store_run(shared.worker, std::move(*senders));
        if (out.refusal.empty()) shared.stats.sender_lists.fetch_add(1);
        co_return out;
    }
    auto& ack = std::get<AckWork>(prepared);
    ack.note_owner = shared.first_sight(caller);
    const bool noting = ack.note_owner;
    HandlerOutcome out = co_await store_run(shared.worker, std::move(ack));
    if (noting && !out.refusal.empty()) shared.forget_owner(caller);
    if (out.refusal.empty()) shared.stats.acks.fetch_add(1);
    co_return out;
}

// Holds the connection's place in the table and its address's share until it ends.
struct ConnectionSlot {
    SharedPtr shared;
    AddressLimiter::Key address;
    ConnectionTable::Id id;
    ~ConnectionSlot() {
        shared->table.close(id);
        shared->remove_ending(id);
        shared->limiter.disconnect(address);
        shared->connections.fetch_sub(1);
    }
};

constexpr const char* kHandshakeLimit = "handshake time limit";

// Runs on the connection's strand, which the socket's operations and the watchdog share.
asio::awaitable<void> serve_connection(SharedPtr shared, tcp::socket socket, std::shared_ptr<Watchdog> watchdog,
                                       AddressLimiter::Key address, ConnectionTable::Id id) {
    ConnectionSlot slot{shared, address, id};
    shared->stats.connections.fetch_add(1);
    const auto& opts = shared->options;
    // The channel's own per-step limit is only a backstop; the watchdog enforces the phases.
    const auto step = opts.connections.handshake_timeout + opts.request_timeout;

    // The table's sweep ends the handshake sooner under load; this limit holds after a stop too.
    watchdog->arm(opts.connections.handshake_timeout, kHandshakeLimit);
    auto channel = co_await yol::noise::responder_handshake(std::move(socket), shared->key, step);
    if (!channel) {
        watchdog->disarm();
        shared->stats.handshake_failures.fetch_add(1);
        co_return;
    }
    struct Disarm {
        std::shared_ptr<Watchdog> w;
        ~Disarm() { w->disarm(); }
    } disarm_before_close{watchdog};  // declared after the channel: runs before it closes
    // Pushed out or overdue just as the handshake finished: the watchdog is already on its way.
    if (!shared->table.finish_handshake(id)) {
        shared->stats.handshake_failures.fetch_add(1);
        co_return;
    }

    watchdog->arm(opts.request_timeout, "request time limit");
    auto request = co_await channel->recv_transport();
    if (!request) {
        shared->stats.no_request.fetch_add(1);
        co_return;
    }
    HandlerOutcome outcome = co_await answer(*shared, address, channel->remote_static(), *request);
    request->clear();
    request->shrink_to_fit();
    if (!outcome.refusal.empty()) {
        shared->stats.count_refusal(outcome.code);
        // A storage failure is the operator's business; the store's text holds no client data.
        if (outcome.code == ErrorCode::Internal || outcome.code == ErrorCode::RelayFull)
            shared->note("refused: " + escape_for_log(outcome.refusal, 240));
    }

    const std::vector<std::uint8_t> reply = encode_relay_message(outcome.reply);
    const std::span<const std::uint8_t> reply_view = reply;
    auto sent = co_await channel->send_transport(reply_view);
    if (!sent) {
        shared->stats.reply_failures.fetch_add(1);
        co_return;
    }
    if (std::holds_alternative<LinkAttachAck>(outcome.reply)) {
        // The connection is now the device's link: no time limit, ended from outside or by
        // the device.
        watchdog->cancel_limit();
        LinkHooks hooks{[&shared](ConnectionTable::Id old) { shared->end_connection(old, "replaced by a newer link"); },
                        [&shared](const Key32& device, bool held) {
                            shared->worker.run([device, held](MailboxStore& store) {
                                // Without the record only rings from other instances are missed.
                                (void)store.note_link(device, held);
                            });
                        }};
        auto link = serve_link(*channel, shared->links, id, opts.link, shared->stats, std::move(hooks));
        co_await std::move(link);
        co_return;
    }
    std::error_code ignored;
    channel->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

std::atomic<std::uint64_t>& refusal_counter(RelayStats& stats, AddressLimiter::Admit admit) {
    switch (admit) {
        case AddressLimiter::Admit::TooFast: return stats.address_rate;
        case AddressLimiter::Admit::PrefixFull: return stats.prefix_limit;
        default: return stats.address_limit;
    }
}

asio::awaitable<void> accept_loop(SharedPtr shared) {
    for (;;) {
        auto conn_strand = asio::make_strand(shared->io);
        const tcp::socket::executor_type socket_executor(conn_strand);
        auto [ec, socket] =
            co_await shared->acceptor.async_accept(socket_executor, asio::experimental::as_tuple(asio::use_awaitable));
        if (shared->stopped || !shared->acceptor.is_open()) co_return;
        if (ec) {
            shared->note("accept failed: " + ec.message());
            // Out of descriptors or similar: pause rather than spin.
            asio::steady_timer pause(shared->acceptor_strand);
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        // Before the handshake no reply can be sent: a connection over a limit is closed at once.
        std::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) {
            socket.close(peer_ec);
            continue;
        }
        const auto address = AddressLimiter::key_of(peer.address());
        if (const auto admit = shared->limiter.try_connect(address); admit != AddressLimiter::Admit::Yes) {
            refusal_counter(shared->stats, admit).fetch_add(1);
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Checked after the address's share, so that no one is pushed out for a connection
        // that would be refused anyway.
        const auto place = shared->table.open();
        if (!place.id) {
            shared->limiter.disconnect(address);
            shared->stats.connection_limit.fetch_add(1);
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (place.evicted) {
            shared->stats.evicted.fetch_add(1);
            shared->end_connection(*place.evicted, "pushed out for a newer connection");
        }
        shared->connections.fetch_add(1);
        auto watchdog = std::make_shared<Watchdog>(conn_strand, socket.native_handle());
        shared->add_ending(*place.id, {conn_strand, watchdog});
        asio::co_spawn(conn_strand,
                       serve_connection(shared, std::move(socket), std::move(watchdog), address, *place.id),
                       asio::detached);
    }
}

// Ends handshakes that outlived the deadline for the present load, which is shorter than a
// connection's own limit while the relay is busy.
asio::awaitable<void> deadline_loop(SharedPtr shared) {
    const auto& caps = shared->options.connections;
    const auto tick = std::clamp<std::chrono::milliseconds>(
        std::min(caps.busy_handshake_timeout, caps.handshake_timeout) / 4, std::chrono::milliseconds(10),
        std::chrono::milliseconds(250));
    for (;;) {
        shared->deadline_timer.expires_after(tick);
        auto [ec] = co_await shared->deadline_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || shared->stopped) co_return;
        for (const auto id : shared->table.overdue()) shared->end_connection(id, kHandshakeLimit);
    }
}

asio::awaitable<void> stats_loop(SharedPtr shared) {
    for (;;) {
        shared->stats_timer.expires_after(shared->options.stats_interval);
        auto [ec] = co_await shared->stats_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || shared->stopped) co_return;
        shared->log_summary("stats");
        shared->limiter.sweep();
    }
}

asio::awaitable<void> purge_loop(SharedPtr shared) {
    for (;;) {
        // A stopping worker purges nothing and reports nothing.
        auto purge = on_store_thread<std::string>(
            shared->worker,
            [](MailboxStore& store) {
                auto purged = store.purge_expired(yol::now_millis());
                return purged ? std::string() : purged.error().detail;
            },
            [](const std::string& what) { return what; }, std::string());
        const std::string failure = co_await std::move(purge);
        if (!failure.empty()) shared->note("purge failed: " + failure);
        if (shared->stopped) co_return;
        shared->purge_timer.expires_after(shared->options.purge_interval);
        auto [ec] = co_await shared->purge_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || shared->stopped) co_return;
    }
}

}  // namespace

Result<std::unique_ptr<RelayServer>, std::string> RelayServer::bind(asio::io_context& io, const tcp::endpoint& listen,
                                                                    const yol::KeyPair& key,
                                                                    std::shared_ptr<MailboxStore> store,
                                                                    ServerOptions options, LogSink log) {
    tcp::acceptor acceptor(io);
    const std::error_code ec = yol::listen_on(acceptor, listen, yol::ReuseAddress::Yes);
    if (ec) return unexpected("cannot listen on " + listen.address().to_string() + ":" +
                              std::to_string(listen.port()) + ": " + ec.message());
    options.link.max_envelope_bytes =
        static_cast<std::uint32_t>(std::min(options.handler.max_envelope_bytes, max_fetchable_envelope()));
    auto shared = std::make_shared<Shared>(io, std::move(acceptor), key, std::move(store), options, std::move(log));
    return std::unique_ptr<RelayServer>(new RelayServer(std::move(shared)));
}

RelayServer::RelayServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

RelayServer::~RelayServer() {
    stop();
    // Work already queued still commits; connections still open are answered with an error.
    shared_->worker.stop();
}

tcp::endpoint RelayServer::local_endpoint() const {
    std::error_code ec;
    return shared_->acceptor.local_endpoint(ec);
}

void RelayServer::start() {
    asio::co_spawn(shared_->acceptor_strand, accept_loop(shared_), asio::detached);
    asio::co_spawn(shared_->acceptor_strand, purge_loop(shared_), asio::detached);
    asio::co_spawn(shared_->acceptor_strand, stats_loop(shared_), asio::detached);
    asio::co_spawn(shared_->acceptor_strand, deadline_loop(shared_), asio::detached);
}

void RelayServer::stop() {
    if (shared_->stopped.exchange(true)) return;
    asio::post(shared_->acceptor_strand, [shared = shared_] {
        std::error_code ignored;
        shared->acceptor.close(ignored);
        shared->purge_timer.cancel();
        shared->stats_timer.cancel();
        shared->deadline_timer.cancel();
    });
    // Links never end on their own: the drain would wait for them.
    for (const auto id : shared_->links.all()) shared_->end_connection(id, "relay is stopping");
}

bool RelayServer::ring(const Key32& to, const Key32& from, const EnvelopeId& id) {
    return shared_->links.ring(to, from, id);
}

std::size_t RelayServer::attached_links() const { return shared_->links.size(); }

void RelayServer::drain(std::chrono::milliseconds bound, std::function<void(bool)> done) {
    auto wait = [](SharedPtr shared, std::chrono::milliseconds bound,
                   std::function<void(bool)> done) -> asio::awaitable<void> {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        asio::steady_timer tick(shared->acceptor_strand);
        while (shared->connections.load() > 0 && std::chrono::steady_clock::now() < deadline) {
            tick.expires_after(std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        const bool drained = shared->connections.load() == 0;
        shared->log_summary("stats at stop");
        done(drained);
    };
    asio::co_spawn(shared_->acceptor_strand, wait(shared_, bound, std::move(done)), asio::detached);
}

std::size_t RelayServer::open_connections() const { return shared_->connections.load(); }

RelayStats& RelayServer::stats() { return shared_->stats; }

}  // namespace yol::relay::server

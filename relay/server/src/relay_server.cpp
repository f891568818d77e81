#include "yol/relay/server/relay_server.hpp"

#include <sys/socket.h>

#include <cstdio>
#include <exception>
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
#include "yol/base/encoding.hpp"
#include "yol/relay/server/store_worker.hpp"

namespace yol::relay::server {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

struct RelayServer::Shared {
    Shared(asio::io_context& io_, tcp::acceptor acceptor_, const yol::KeyPair& key_,
           std::shared_ptr<MailboxStore> store_, ServerOptions options_, LogSink log_)
        : io(io_),
          acceptor_strand(asio::make_strand(io_)),
          acceptor(std::move(acceptor_)),
          purge_timer(acceptor_strand),
          key(key_),
          store(std::move(store_)),
          worker(store),
          options(options_),
          log(std::move(log_)) {}

    asio::io_context& io;
    Strand acceptor_strand;
    tcp::acceptor acceptor;
    asio::steady_timer purge_timer;
    yol::KeyPair key;
    std::shared_ptr<MailboxStore> store;
    StoreWorker worker;  // every store call goes through it, off the network threads
    ServerOptions options;
    LogSink log;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> stopped{false};

    void note(const std::string& peer, const std::string& key_prefix, const std::string& reason) {
        if (log) log(peer + " [" + key_prefix + "] " + reason);
    }
};

namespace {

using SharedPtr = std::shared_ptr<RelayServer::Shared>;

std::string endpoint_text(const tcp::socket& socket) {
    std::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return "?";
    const auto addr = ep.address();
    const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return host + ":" + std::to_string(ep.port());
}

// Enough of the caller's key to tell clients apart in a log, not enough to name them.
std::string key_prefix(const Key32& key) {
    return yol::hex_encode(std::span<const std::uint8_t>(key.data(), 4));
}

// Ends a connection that outlives its phase's time limit. It shuts the socket down rather
// than closing it so the descriptor stays owned by the session; it runs on the session's
// strand and is disarmed before the socket is destroyed.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
public:
    Watchdog(Strand strand, int fd) : timer_(strand), fd_(fd) {}

    void arm(std::chrono::milliseconds limit, const char* reason) {
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this(), reason](std::error_code ec) {
            if (ec || !self->alive_) return;
            self->fired_ = reason;
            ::shutdown(self->fd_, SHUT_RDWR);
        });
    }
    void disarm() {
        alive_ = false;
        timer_.cancel();
    }
    const char* fired() const { return fired_; }

private:
    asio::steady_timer timer_;
    int fd_;
    bool alive_ = true;
    const char* fired_ = nullptr;
};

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

// The reply to a deposit, once the batch holding it has committed.
asio::awaitable<HandlerOutcome> store_deliver(StoreWorker& worker, Delivery delivery) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(HandlerOutcome)>(
        [&worker](auto handler, Delivery d) {
            using P = PendingReply<decltype(handler)>;
            auto pending = std::make_shared<P>(std::move(handler));
            worker.deliver(std::move(d), [pending](DeliverOutcome stored) {
                P::complete(pending, deliver_reply(stored));
            });
        },
        asio::use_awaitable, std::move(delivery));
}

HandlerOutcome internal_outcome(const std::string& detail) {
    HandlerOutcome out;
    out.refusal = "internal: " + detail;
    out.reply = Error{"internal", "storage failure"};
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
        [](const std::string& what) { return internal_outcome(what); }, internal_outcome("relay is stopping"));
}

// A coroutine of its own so an idle connection's frame does not carry the request's state.
asio::awaitable<HandlerOutcome> answer(RelayServer::Shared& shared, const Key32& caller,
                                       std::span<const std::uint8_t> request) {
    PreparedRequest prepared = prepare_request(caller, request, shared.options.handler, yol::now_millis());
    if (auto* ready = std::get_if<HandlerOutcome>(&prepared)) co_return std::move(*ready);
    if (auto* delivery = std::get_if<Delivery>(&prepared))
        co_return co_await store_deliver(shared.worker, std::move(*delivery));
    if (auto* fetch = std::get_if<FetchWork>(&prepared)) co_return co_await store_run(shared.worker, std::move(*fetch));
    co_return co_await store_run(shared.worker, std::move(std::get<AckWork>(prepared)));
}

struct ConnectionSlot {
    SharedPtr shared;
    ~ConnectionSlot() { shared->connections.fetch_sub(1); }
};

// Runs on `strand`, which the socket's operations and the watchdog share.
asio::awaitable<void> serve_connection(SharedPtr shared, tcp::socket socket, Strand strand) {
    ConnectionSlot slot{shared};
    const std::string peer = endpoint_text(socket);
    auto watchdog = std::make_shared<Watchdog>(strand, socket.native_handle());
    const auto& opts = shared->options;
    // The channel's own per-step limit is only a backstop; the watchdog enforces the phases.
    const auto step = opts.handshake_timeout + opts.request_timeout;

    watchdog->arm(opts.handshake_timeout, "handshake time limit");
    auto channel = co_await yol::noise::responder_handshake(std::move(socket), shared->key, step);
    if (!channel) {
        const char* expired = watchdog->fired();
        watchdog->disarm();
        shared->note(peer, "-", std::string("handshake failed: ") + (expired ? expired : channel.error().text()));
        co_return;
    }
    struct Disarm {
        std::shared_ptr<Watchdog> w;
        ~Disarm() { w->disarm(); }
    } disarm_before_close{watchdog};  // declared after the channel: runs before it closes

    const std::string who = key_prefix(channel->remote_static());
    watchdog->arm(opts.request_timeout, "request time limit");
    auto request = co_await channel->recv_transport();
    if (!request) {
        const char* expired = watchdog->fired();
        shared->note(peer, who, std::string("no request: ") + (expired ? expired : request.error().text()));
        co_return;
    }
    HandlerOutcome outcome = co_await answer(*shared, channel->remote_static(), *request);
    if (!outcome.refusal.empty()) shared->note(peer, who, "refused: " + outcome.refusal);

    const std::vector<std::uint8_t> reply = encode_relay_message(outcome.reply);
    const std::span<const std::uint8_t> reply_view = reply;
    auto sent = co_await channel->send_transport(reply_view);
    if (!sent) {
        const char* expired = watchdog->fired();
        shared->note(peer, who, std::string("reply not sent: ") + (expired ? expired : sent.error().text()));
        co_return;
    }
    std::error_code ignored;
    channel->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(SharedPtr shared) {
    for (;;) {
        auto conn_strand = asio::make_strand(shared->io);
        const tcp::socket::executor_type socket_executor(conn_strand);
        auto [ec, socket] =
            co_await shared->acceptor.async_accept(socket_executor, asio::experimental::as_tuple(asio::use_awaitable));
        if (shared->stopped || !shared->acceptor.is_open()) co_return;
        if (ec) {
            shared->note("-", "-", "accept failed: " + ec.message());
            // Out of descriptors or similar: pause rather than spin.
            asio::steady_timer pause(shared->acceptor_strand);
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        const std::size_t open = shared->connections.fetch_add(1) + 1;
        if (open > shared->options.max_connections) {
            shared->connections.fetch_sub(1);
            shared->note(endpoint_text(socket), "-",
                         "refused: connection limit reached (" + std::to_string(shared->options.max_connections) + ")");
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(conn_strand, serve_connection(shared, std::move(socket), conn_strand), asio::detached);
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
        if (!failure.empty()) shared->note("-", "-", "purge failed: " + failure);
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
    std::error_code ec;
    acceptor.open(listen.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(listen, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected("cannot listen on " + listen.address().to_string() + ":" +
                              std::to_string(listen.port()) + ": " + ec.message());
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
}

void RelayServer::stop() {
    if (shared_->stopped.exchange(true)) return;
    asio::post(shared_->acceptor_strand, [shared = shared_] {
        std::error_code ignored;
        shared->acceptor.close(ignored);
        shared->purge_timer.cancel();
    });
}

std::size_t RelayServer::open_connections() const { return shared_->connections.load(); }

}  // namespace yol::relay::server

#include "commands/pairing_responder.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/pairing_records.hpp"
#include "commands/peer_addrs.hpp"
#include "yol/identity/safety_number.hpp"
#include "yol/noise/channel.hpp"
#include "yol/noise/timeout.hpp"
#include "yol/pairing/invite.hpp"
#include "yol/pairing/session.hpp"

namespace yol::app {

namespace {

namespace pp = yol::pairing;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

// The listener behind one QR card: accepts exactly one connection, pairs with it, and
// reports the outcome as an event. Everything it does runs on its own strand.
class ResponderTask : public std::enable_shared_from_this<ResponderTask> {
public:
    ResponderTask(App& app, tcp::acceptor acceptor, yol::KeyPair own, std::string name, std::string device,
                  std::string expires_at)
        : app_(app),
          acceptor_(std::move(acceptor)),
          expiry_(acceptor_.get_executor()),
          own_(std::move(own)),
          name_(std::move(name)),
          device_(std::move(device)),
          expires_at_(std::move(expires_at)) {}

    // The App is going away (or, `by_user`, the page cancelled the card): end at once,
    // without an event. Any thread.
    void stop(bool by_user = false) {
        asio::post(acceptor_.get_executor(), [self = shared_from_this(), by_user] {
            (by_user ? self->cancelled_ : self->stopped_) = true;
            self->close_listener();
            // The connection itself lives inside the channel; the watchdog wakes its pending
            // read without racing the owner's close.
            if (self->active_) self->active_->fire("stopped");
        });
    }

    // Its entry on the App's listener board; set before the task runs.
    void set_board_id(std::uint64_t id) { board_id_ = id; }

    static asio::awaitable<void> run(std::shared_ptr<ResponderTask> self) {
        self->arm_expiry();
        auto attempt = self->attempt();
        auto outcome = co_await std::move(attempt);
        self->close_listener();
        if (self->stopped_) co_return;  // the App may be gone
        if (outcome) self->app_.listeners().paired(self->board_id_, *outcome);
        else self->app_.listeners().failed(self->board_id_, outcome.error());
        if (self->cancelled_ && !outcome) co_return;
        Json payload = Json::object();
        if (outcome) {
            payload["status"] = "ok";
            payload["peer"] = std::move(*outcome);
        } else {
            payload["status"] = "error";
            payload["error"] = std::move(outcome).error();
        }
        self->app_.shell().emit_event(kPairingCompleteEvent, std::move(payload));
    }

private:
    // Disarms the watchdog when the connection is gone, on every path.
    struct ActiveMark {
        std::shared_ptr<noise::SocketWatchdog>& watchdog;
        ~ActiveMark() {
            if (watchdog) watchdog->disarm();
            watchdog.reset();
        }
    };

    // The invite can no longer be accepted once it is past its grace period: stop listening.
    void arm_expiry() {
        auto deadline = pp::parse_iso8601(expires_at_);
        auto remaining = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            (deadline ? *deadline : std::chrono::system_clock::now()) + pp::kInviteExpiryGrace -
            std::chrono::system_clock::now());
        expiry_.expires_after(remaining);
        expiry_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec) return;
            self->expired_ = true;
            self->close_listener();
        });
    }

    void close_listener() {
        asio::error_code ignored;
        acceptor_.close(ignored);
        expiry_.cancel();
    }

    asio::awaitable<yol::Result<Json, std::string>> attempt() {
        Key32 their{};
        pp::Identity their_identity;
        std::vector<std::string> their_addrs;
        // A connection that fails the handshake (a port scan, a stranger without the key)
        // does not use up the card: keep listening until a device completes it.
        for (;;) {
            auto accept_op = acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            auto accepted = co_await std::move(accept_op);
            if (std::get<0>(accepted)) {
                close_listener();
                if (expired_) co_return unexpected("accept: timed out: invite expired at " + expires_at_);
                co_return unexpected("accept: " + socket_error_text(std::get<0>(accepted)));
            }
            tcp::socket socket = std::move(std::get<1>(accepted));

            ActiveMark mark{active_};
            active_ = std::make_shared<noise::SocketWatchdog>(acceptor_.get_executor(), socket.native_handle());
            auto handshake = noise::responder_handshake(std::move(socket), own_);
            auto shaken = co_await std::move(handshake);
            if (!shaken) {
                if (stopped_ || cancelled_ || expired_ || !acceptor_.is_open())
                    co_return unexpected(shaken.error().text());
                continue;
            }
            close_listener();  // one pairing per card
            noise::SecureChannel channel = std::move(*shaken);
            their = channel.remote_static();

            auto exchange = pp::exchange_identities(channel, pp::Identity{name_, device_}, pp::Side::Responder);
            auto exchanged = co_await std::move(exchange);
            if (!exchanged) co_return unexpected(std::move(exchanged).error());
            their_identity = std::move(*exchanged);

            // Where the new peer listens for paired devices, when it tells (an older one does not).
            asio::error_code ec;
            const auto remote = channel.socket().remote_endpoint(ec);
            auto swap = swap_listen_addrs(channel, own_listen_addrs(app_.peers().path.parent_path()));
            auto told = co_await std::move(swap);
            if (told) their_addrs = merge_peer_addrs(ec ? std::nullopt : std::optional(remote.address()), *told);
            break;
        }

        const std::string safety = yol::identity::safety_number(own_.public_key, their);
        yol::stores::StoredPeer record = new_peer_record(their, their_identity.name, their_identity.device, std::move(their_addrs));
        Json peer = paired_peer(record.id, record.name, record.device, safety, {});
        // A peer that could not be stored is no pairing: report it, never success.
        if (auto stored = store_peer(app_.peers(), std::move(record)); !stored)
            co_return unexpected(std::move(stored).error());
        co_return peer;
    }

    App& app_;
    tcp::acceptor acceptor_;
    asio::steady_timer expiry_;
    yol::KeyPair own_;
    std::string name_, device_, expires_at_;
    std::uint64_t board_id_ = 0;
    bool stopped_ = false;
    bool cancelled_ = false;
    bool expired_ = false;
    std::shared_ptr<noise::SocketWatchdog> active_;  // the connection being paired, if any
};

}  // namespace

void start_pairing_responder(App& app, tcp::acceptor acceptor, KeyPair own, std::string name, std::string device,
                             std::string expires_at) {
    auto executor = acceptor.get_executor();
    auto task = std::make_shared<ResponderTask>(app, std::move(acceptor), std::move(own), std::move(name),
                                                std::move(device), std::move(expires_at));
    std::weak_ptr<ResponderTask> weak = task;
    task->set_board_id(app.listeners().open([weak] {
        if (auto t = weak.lock()) t->stop(true);
    }));
    auto run = ResponderTask::run(std::move(task));
    app.spawn_background(executor, std::move(run), [weak] {
        if (auto t = weak.lock()) t->stop();
    });
}

}  // namespace yol::app

#include "yol/delivery/pairing_responder.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "yol/base/encoding.hpp"
#include "yol/base/listen.hpp"
#include "yol/delivery/events.hpp"
#include "yol/delivery/pairing_exchange.hpp"
#include "yol/delivery/service.hpp"
#include "yol/identity/safety_number.hpp"
#include "yol/noise/channel.hpp"
#include "yol/noise/timeout.hpp"
#include "yol/pairing/invite.hpp"
#include "yol/pairing/session.hpp"

namespace yol::delivery {

namespace {

namespace pp = yol::pairing;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

// The listener behind one QR card: accepts exactly one connection, pairs with it, and
// reports the outcome as an event. Everything it does runs on its own strand.
class ResponderTask : public std::enable_shared_from_this<ResponderTask> {
public:
    ResponderTask(Service& service, tcp::acceptor acceptor, yol::KeyPair own, std::string name, std::string device,
                  std::string expires_at)
        : service_(service),
          acceptor_(std::move(acceptor)),
          expiry_(acceptor_.get_executor()),
          own_(std::move(own)),
          name_(std::move(name)),
          device_(std::move(device)),
          expires_at_(std::move(expires_at)) {}

    // The application is going away (or, `by_user`, the page cancelled the card): end at once,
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
        if (self->stopped_) co_return;  // the application may be gone
        if (outcome) self->service_.listeners().paired(self->board_id_, *outcome);
        else self->service_.listeners().failed(self->board_id_, outcome.error());
        if (self->cancelled_ && !outcome) co_return;
        Json payload = Json::object();
        if (outcome) {
            payload["status"] = "ok";
            payload["peer"] = std::move(*outcome);
        } else {
            payload["status"] = "error";
            payload["error"] = std::move(outcome).error();
        }
        self->service_.emit(kPairingCompleteEvent, std::move(payload));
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
        // A connection that fails the handshake (a port scan, a stranger without the key)
        // does not use up the card: keep listening until a device completes it.
        for (;;) {
            auto accept_op = acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            auto accepted = co_await std::move(accept_op);
            if (std::get<0>(accepted)) {
                close_listener();
                if (expired_) co_return unexpected("accept: timed out: invite expired at " + expires_at_);
                co_return unexpected("accept: " + yol::socket_error_text(std::get<0>(accepted)));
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
            auto exchange = exchange_and_store(service_, channel, {pp::Identity{name_, device_}, pp::Side::Responder, {}, {}});
            auto stored = co_await std::move(exchange);
            if (!stored) co_return unexpected(std::move(stored).error());
            const std::string safety = yol::identity::safety_number(own_.public_key, channel.remote_static());
            co_return paired_peer(stored->id, stored->name, stored->device, safety, {});
        }
    }

    Service& service_;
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

void start_pairing_responder(Service& service, tcp::acceptor acceptor, KeyPair own, std::string name,
                             std::string device, std::string expires_at) {
    auto executor = acceptor.get_executor();
    auto task = std::make_shared<ResponderTask>(service, std::move(acceptor), std::move(own), std::move(name),
                                                std::move(device), std::move(expires_at));
    std::weak_ptr<ResponderTask> weak = task;
    task->set_board_id(service.listeners().open([weak] {
        if (auto t = weak.lock()) t->stop(true);
    }));
    auto run = ResponderTask::run(std::move(task));
    service.spawn(executor, std::move(run), [weak] {
        if (auto t = weak.lock()) t->stop();
    });
}

}  // namespace yol::delivery

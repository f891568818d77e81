/*
 * Keeps one long-lived connection to the relay, reports whether it is up, and passes on the rings
 * that arrive. start() spawns keep_attached(), which runs attach_once() again and again and waits
 * between attempts for as long as LinkBackoff says. All of them share a State that is used on its
 * strand and so needs no lock; stop() posts its work there too. The coroutine holds the State by
 * shared_ptr, so it may finish after the LinkClient is gone.
 */
#include "yol/relay/link_client.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "yol/base/socket_handle.hpp"
#include "yol/noise/channel.hpp"

namespace yol::relay {

// Chooses the wait before the next attempt. A refusal has its own window and leaves the failure
// count alone, a link that stayed up long enough resets the count, and everything else, a
// short-lived link included, counts as a failure.
std::chrono::milliseconds LinkBackoff::after(const LinkAttempt& attempt, double jitter) {
    using std::chrono::milliseconds;
    jitter = std::clamp(jitter, 0.0, 1.0);
    auto upper_half = [jitter](milliseconds window) {
        // Half of the window is fixed and jitter spreads the rest: 1000 ms with jitter 0.5 gives
        // 500 + 250 = 750 ms.
        return milliseconds(window.count() / 2 + static_cast<long long>(static_cast<double>(window.count()) / 2 * jitter));
    };
    if (attempt.kind == LinkAttempt::Kind::Refused) return upper_half(policy_.refused);
    if (attempt.kind == LinkAttempt::Kind::Ended && attempt.up_for >= policy_.stable) {
        failures_ = 0;
        // After a stable link the wait has no fixed half and may be zero: with `first` at 1000 ms
        // and jitter 0.2 it is 200 ms.
        return milliseconds(static_cast<long long>(static_cast<double>(policy_.first.count()) * jitter));
    }
    ++failures_;
    milliseconds window = policy_.first;
    // Doubles once per failure after the first: starting at 1000 ms, the fourth failure gives 8000
    // ms if the cap allows it. The loop stops at the cap, so a long run of failures cannot
    // overflow the window, and min() trims the last overshoot.
    for (unsigned i = 1; i < failures_ && window < policy_.cap; ++i) window *= 2;
    return upper_half(std::min(window, policy_.cap));
}

using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

struct LinkClient::State {
    State(asio::any_io_executor executor, tcp::endpoint relay_, yol::KeyPair own_, yol::Key32 relay_static_,
          LinkCallbacks callbacks_, LinkRetryPolicy policy_, std::chrono::milliseconds silence_)
        : strand(asio::make_strand(std::move(executor))),
          timer(strand),
          relay(relay_),
          own(std::move(own_)),
          relay_static(relay_static_),
          callbacks(std::move(callbacks_)),
          policy(policy_),
          silence(silence_) {}

    // Must be declared before the timer, which is constructed from it.
    Strand strand;
    asio::steady_timer timer;
    tcp::endpoint relay;
    yol::KeyPair own;
    yol::Key32 relay_static;
    LinkCallbacks callbacks;
    LinkRetryPolicy policy;
    std::chrono::milliseconds silence;
    // Set once by stop() and not cleared again, so a stopped client cannot be restarted.
    bool stopped = false;
    std::optional<yol::SocketHandle> socket;  // the connection in use, to end it on stop
    std::optional<LinkStatus> reported;

    void report(LinkStatus status) {
        // Repeats are swallowed, so the callback sees changes only, and nothing once the client is
        // stopped.
        if (stopped || reported == status) return;
        reported = status;
        if (callbacks.status) callbacks.status(status);
    }
};

namespace {

using State = LinkClient::State;

// One attachment from connect to its end.
asio::awaitable<LinkAttempt> attach_once(std::shared_ptr<State> s) {
    using Kind = LinkAttempt::Kind;
    auto connect = yol::noise::connect_with_timeout(s->strand, s->relay, yol::noise::kConnectTimeout);
    auto connected = co_await std::move(connect);
    // During the connect, stop() has no socket to shut down yet; the flag is how that stop is
    // noticed.
    if (!connected || s->stopped) co_return LinkAttempt{Kind::Failed};
    tcp::socket socket = std::move(connected).value();
    s->socket = socket.native_handle();
    struct ForgetSocket {
        State& s;
        // Clears the handle however the attempt ends, so that a later stop() does not act on a
        // number the system may have given to another socket.
        ~ForgetSocket() { s.socket.reset(); }
    } forget{*s};
    // Every step, the waits for rings included, is bounded by the silence limit.
    auto shake = yol::noise::initiator_handshake(std::move(socket), s->own, s->relay_static, s->silence);
    auto handshake = co_await std::move(shake);
    if (!handshake) co_return LinkAttempt{Kind::Failed};
    yol::noise::SecureChannel channel = std::move(handshake).value();
    struct Closer {
        yol::noise::SecureChannel& channel;
        ~Closer() {
            std::error_code ignored;
            channel.socket().shutdown(tcp::socket::shutdown_both, ignored);
            channel.socket().close(ignored);
        }
    } closer{channel};

    const auto request = encode_relay_message(LinkAttach{});
    const std::span<const std::uint8_t> view = request;
    auto send = channel.send_transport(view);
    if (auto sent = co_await std::move(send); !sent) co_return LinkAttempt{Kind::Failed};
    auto recv = channel.recv_transport();
    auto reply = co_await std::move(recv);
    if (!reply) co_return LinkAttempt{Kind::Failed};
    auto answer = decode_relay_message(*reply);
    // An Error reply means the relay answered but would not attach, which gets its own status and
    // wait. A reply that is unreadable or of another type counts as an ordinary failure.
    if (answer && std::holds_alternative<Error>(*answer)) co_return LinkAttempt{Kind::Refused};
    if (!answer || !std::holds_alternative<LinkAttachAck>(*answer)) co_return LinkAttempt{Kind::Failed};

    // Taken after the acknowledgement, so connecting and the handshake do not count towards a
    // stable link.
    const auto since = std::chrono::steady_clock::now();
    s->report(LinkStatus::Up);
    for (;;) {
        auto next = channel.recv_transport();
        auto got = co_await std::move(next);
        if (!got || s->stopped) break;
        auto message = decode_relay_message(*got);
        if (!message) break;
        // A Hello needs no action, but it ends the current wait, and the next receive starts with
        // a fresh limit.
        if (std::holds_alternative<Hello>(*message)) continue;
        const auto* ring = std::get_if<LinkInbound>(&*message);
        // A ring's payload must be exactly one envelope id. Any other message or size ends the
        // attachment and leads to a reconnect.
        if (!ring || ring->from.size() != kDeviceKeyLen || ring->payload.size() != kEnvelopeIdLen) break;
        yol::Key32 from{};
        EnvelopeId id{};
        std::memcpy(from.data(), ring->from.data(), from.size());
        std::memcpy(id.data(), ring->payload.data(), id.size());
        // Runs on the strand, so a slow callback holds up further rings and stop() as well.
        if (s->callbacks.ring) s->callbacks.ring(from, id);
    }
    co_return LinkAttempt{Kind::Ended, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - since)};
}

asio::awaitable<void> keep_attached(std::shared_ptr<State> s) {
    // Lives outside the loop so that failures add up across attempts.
    LinkBackoff backoff(s->policy);
    s->report(LinkStatus::Down);
    while (!s->stopped) {
        const LinkAttempt attempt = co_await attach_once(s);
        // Nothing suspends between this check and the wait on the timer, so a stop() cannot slip
        // in unseen and leave the loop sleeping.
        if (s->stopped) break;
        s->report(attempt.kind == LinkAttempt::Kind::Refused ? LinkStatus::Unsupported : LinkStatus::Down);
        // Gives a value from 0 up to 0.999999.
        const double jitter = static_cast<double>(randombytes_uniform(1'000'000)) / 1e6;
        s->timer.expires_after(backoff.after(attempt, jitter));
        // as_tuple delivers the cancellation from stop() as a value instead of an exception; the
        // loop condition then sees the flag.
        co_await s->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

LinkClient::LinkClient(asio::any_io_executor executor, tcp::endpoint relay, yol::KeyPair own, yol::Key32 relay_static,
                       LinkCallbacks callbacks, LinkRetryPolicy policy, std::chrono::milliseconds silence_limit)
    : state_(std::make_shared<State>(std::move(executor), relay, std::move(own), relay_static, std::move(callbacks),
                                     policy, silence_limit)) {}

LinkClient::~LinkClient() { stop(); }

// Meant to be called once: a second call would run another loop over the same State.
void LinkClient::start() { asio::co_spawn(state_->strand, keep_attached(state_), asio::detached); }

// Returns before the stop has taken effect, so a callback may still run until the posted handler
// does. The handler captures the State, not `this`, because the destructor calls this too.
void LinkClient::stop() {
    asio::post(state_->strand, [s = state_] {
        if (s->stopped) return;
        s->stopped = true;
        s->timer.cancel();
        // The handle is only borrowed; attach_once() closes the socket on its way out.
        if (s->socket) yol::shutdown_socket(*s->socket);
    });
}

}  // namespace yol::relay

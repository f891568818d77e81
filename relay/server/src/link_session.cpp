#include "yol/relay/server/link_session.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "yol/base/socket_handle.hpp"
#include "yol/base/version.hpp"

namespace yol::relay::server {

namespace {

using asio::ip::tcp;

struct PendingRing {
    Key32 from;
    EnvelopeId id;
};

// What the ring callbacks and the socket's readiness share with the link's coroutine; all of
// it is touched on the connection's strand only.
struct LinkState {
    LinkState(const tcp::socket::executor_type& executor, yol::SocketHandle fd_) : wake(executor), fd(fd_) {}
    asio::steady_timer wake;  // the coroutine sleeps on it; cancelled to wake it early
    yol::SocketHandle fd;     // valid until `ended`
    std::vector<PendingRing> queued;
    bool overflow = false;
    bool readable = false;
    bool ended = false;

    // One ring more than the queue holds: the device is not reading. A write blocked on the full
    // send buffer wakes with an error, and the link ends.
    void ring(const Key32& from, const EnvelopeId& envelope, std::size_t cap) {
        if (ended) return;
        if (queued.size() < cap) {
            queued.push_back({from, envelope});
        } else if (!overflow) {
            overflow = true;
            yol::shutdown_socket(fd);
        }
        wake.cancel();
    }
};

void tune_socket(tcp::socket& socket, const LinkOptions& options) {
    std::error_code ignored;  // a socket that keeps the system's defaults still works
    if (options.send_buffer_bytes > 0)
        socket.set_option(asio::socket_base::send_buffer_size(options.send_buffer_bytes), ignored);
    yol::limit_unacknowledged_time(socket.native_handle(), options.unacknowledged_limit);
}

void watch_readable(tcp::socket& socket, const std::shared_ptr<LinkState>& state) {
    socket.async_wait(tcp::socket::wait_read, [state](std::error_code) {
        state->readable = true;  // an error too: the read that follows reports it
        state->wake.cancel();
    });
}

}  // namespace

asio::awaitable<LinkEnd> serve_link(yol::noise::SecureChannel& channel, LinkRegistry& registry,
                                    LinkRegistry::LinkId id, const LinkOptions& options, RelayStats& stats,
                                    LinkHooks hooks) {
    tcp::socket& socket = channel.socket();
    tune_socket(socket, options);
    auto state = std::make_shared<LinkState>(socket.get_executor(), socket.native_handle());
    const Key32 device = channel.remote_static();
    const std::size_t cap = options.max_queued_rings;

    std::weak_ptr<LinkState> weak = state;
    auto ring = [weak, executor = socket.get_executor(), cap](const Key32& from, const EnvelopeId& envelope) {
        asio::post(executor, [weak, from, envelope, cap] {
            if (auto s = weak.lock()) s->ring(from, envelope, cap);
        });
    };
    if (auto old = registry.attach(device, id, std::move(ring))) hooks.replaced(*old);
    hooks.held(device, true);
    stats.links.fetch_add(1);
    struct Detach {
        LinkRegistry& registry;
        LinkHooks& hooks;
        Key32 device;
        LinkRegistry::LinkId id;
        // A link that was replaced leaves the record to its successor.
        ~Detach() {
            if (registry.detach(device, id)) hooks.held(device, false);
        }
    } detach{registry, hooks, device, id};

    watch_readable(socket, state);
    LinkEnd end = LinkEnd::Closed;
    for (;;) {
        if (state->overflow) {
            end = LinkEnd::NotReading;
            break;
        }
        if (state->readable) {
            state->readable = false;
            // The device may send a Hello to keep the link; anything else, or nothing, ends it.
            auto got = co_await channel.recv_transport();
            if (!got) break;
            auto decoded = decode_relay_message(*got);
            if (!decoded || !std::holds_alternative<Hello>(*decoded)) {
                end = LinkEnd::SentOther;
                break;
            }
            watch_readable(socket, state);
            continue;
        }
        if (!state->queued.empty()) {
            const PendingRing next = state->queued.front();
            state->queued.erase(state->queued.begin());
            const auto bytes = encode_relay_message(
                LinkInbound{Bytes(next.from.begin(), next.from.end()), Bytes(next.id.begin(), next.id.end())});
            const std::span<const std::uint8_t> view = bytes;
            auto sent = co_await channel.send_transport(view);
            if (!sent) {
                end = LinkEnd::NotReading;
                break;
            }
            stats.rings.fetch_add(1);
            if (state->queued.empty()) state->queued.shrink_to_fit();
            continue;
        }
        state->wake.expires_after(options.hello_interval);
        auto [ec] = co_await state->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || state->readable || state->overflow || !state->queued.empty()) continue;
        const auto hello = encode_relay_message(Hello{std::string(yol::kAppVersion), options.max_envelope_bytes});
        const std::span<const std::uint8_t> view = hello;
        auto sent = co_await channel.send_transport(view);
        if (!sent) {
            end = LinkEnd::NotReading;
            break;
        }
    }
    if (state->overflow) end = LinkEnd::NotReading;
    if (end == LinkEnd::NotReading) stats.link_drops.fetch_add(1);
    state->ended = true;
    std::error_code ignored;
    socket.cancel(ignored);  // the readiness wait lets go of the state
    co_return end;
}

}  // namespace yol::relay::server

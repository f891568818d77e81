#include "yol/delivery/direct_receiver.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "yol/app/identity_access.hpp"
#include "yol/app/inbox_state.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/listen.hpp"
#include "yol/base/process_limits.hpp"
#include "yol/delivery/connection_gate.hpp"
#include "yol/delivery/events.hpp"
#include "yol/delivery/inbox_room.hpp"
#include "yol/delivery/local_addrs.hpp"
#include "yol/delivery/peer_addrs.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/peer_removal.hpp"
#include "yol/delivery/service.hpp"
#include "yol/noise/channel.hpp"
#include "yol/noise/timeout.hpp"
#include "yol/pairing/message_io.hpp"

namespace yol::delivery {

namespace {

namespace pp = yol::pairing;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

// After an accept error (out of descriptors, say) the loop pauses before trying again.
constexpr std::chrono::milliseconds kAcceptRetry{500};

// The own key pair as stored; nothing is created here (with no identity, nobody is paired).
std::optional<KeyPair> own_key_pair(app::PeerState& peers) {
    auto kp = app::stored_key_pair(peers);
    if (!kp || !*kp) return std::nullopt;
    return std::move(**kp);
}

// The paired peer's name; nullopt for anyone else.
std::optional<std::string> paired_name(app::PeerState& peers, const std::string& id) {
    auto found = peers.store.with([&](yol::stores::PeerStore& s) -> std::optional<std::string> {
        if (const auto* p = s.find_peer(id)) return p->name;
        return std::nullopt;
    });
    return found ? *found : std::nullopt;
}

// What became of a vault handed over: the new item's id, or why it was not stored.
struct DirectStored {
    std::string id;
    std::optional<yol::stores::NoRoom> no_room;  // refused for now: the sender keeps it
    std::optional<std::string> error;
};

// Stores a vault in the local inbox (durably: the file, then the index) when there is room.
DirectStored store_direct_vault(Service& service, const std::string& sender, pp::VaultTransfer& transfer) {
    yol::stores::VaultMeta meta;
    meta.sender_hex = sender;
    meta.filename = std::move(transfer.filename);
    meta.note = std::move(transfer.note);
    meta.sent_at = transfer.timestamp;
    meta.arrival = yol::stores::Arrival::Direct;
    auto stored = app::with_inbox(service.inbox(), [&](yol::stores::InboxStore& s) {
        DirectStored out;
        // Only paired devices get this far.
        if ((out.no_room = s.room_for_vault(sender, true, transfer.vault_bytes.size()))) return out;
        auto added = s.add_vault(meta, transfer.vault_bytes, "", yol::now_millis());
        if (!added) {
            out.error = std::move(added).error();
            return out;
        }
        out.id = s.items().back().id;
        if (auto saved = s.save(); !saved) {
            s.remove(out.id);
            out.error = std::move(saved).error();
        }
        return out;
    });
    if (!stored) return DirectStored{{}, std::nullopt, std::move(stored).error()};
    return std::move(*stored);
}

constexpr const char* kHandshakeLimit = "handshake time limit";

class DirectReceiver : public std::enable_shared_from_this<DirectReceiver> {
public:
    using Id = ConnectionGate::Id;

    DirectReceiver(Service& service, tcp::acceptor acceptor, const DirectLimits& limits, std::size_t places)
        : service_(service),
          acceptor_(std::move(acceptor)),
          deadline_timer_(acceptor_.get_executor()),
          limits_(limits),
          gate_(limits, places) {}

    // The application is going away: stop accepting and end every connection. Any thread.
    void stop() {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            self->stopped_ = true;
            asio::error_code ignored;
            self->acceptor_.close(ignored);
            self->deadline_timer_.cancel();
        });
    }

    static asio::awaitable<void> run(std::shared_ptr<DirectReceiver> self) {
        asio::steady_timer pause(self->acceptor_.get_executor());
        while (!self->stopped_) {
            auto accept_op = self->acceptor_.async_accept(asio::make_strand(self->service_.executor()),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
            auto accepted = co_await std::move(accept_op);
            if (self->stopped_ || !self->acceptor_.is_open()) co_return;
            if (std::get<0>(accepted)) {
                pause.expires_after(kAcceptRetry);
                auto wait = pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                (void)co_await std::move(wait);
                continue;
            }
            tcp::socket socket = std::move(std::get<1>(accepted));
            asio::error_code ec;
            const auto remote = socket.remote_endpoint(ec);
            if (ec) continue;  // gone already; the socket closes here
            // Before the handshake nothing can be said: a connection over a bound just ends.
            const auto place = self->gate_.open(remote.address().to_string());
            if (place.evicted) self->end_connection(*place.evicted, "pushed out for a newer connection");
            if (!place.id) continue;
            const yol::SocketHandle fd = socket.native_handle();
            auto executor = socket.get_executor();
            auto watchdog = std::make_shared<noise::SocketWatchdog>(executor, fd);
            self->add_ending(*place.id, executor, watchdog);
            auto session = serve(self, std::move(socket), watchdog, *place.id, remote.address());
            // Counted by the application, so it waits for the session when it stops.
            self->service_.spawn(executor, std::move(session), [watchdog, executor] {
                asio::post(executor, [watchdog] { watchdog->fire("stopped"); });
            });
        }
    }

    // Ends handshakes that outlived the deadline for the present load: shorter than a
    // connection's own limit while the receiver is busy.
    static asio::awaitable<void> sweep(std::shared_ptr<DirectReceiver> self) {
        const auto tick = std::clamp<std::chrono::milliseconds>(
            std::min(self->limits_.busy_handshake_timeout, self->limits_.handshake_timeout) / 4,
            std::chrono::milliseconds(10), std::chrono::milliseconds(250));
        while (!self->stopped_) {
            self->deadline_timer_.expires_after(tick);
            auto wait = self->deadline_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            auto [ec] = co_await std::move(wait);
            if (ec || self->stopped_) co_return;
            for (const auto id : self->gate_.overdue()) self->end_connection(id, kHandshakeLimit);
        }
    }

private:
    struct Ending {
        asio::any_io_executor executor;
        std::shared_ptr<noise::SocketWatchdog> watchdog;
    };

    void add_ending(Id id, asio::any_io_executor executor, std::shared_ptr<noise::SocketWatchdog> watchdog) {
        std::lock_guard lock(endings_mutex_);
        endings_.emplace(id, Ending{std::move(executor), std::move(watchdog)});
    }

    // The connection's pending read or write wakes with an error and its session ends.
    void end_connection(Id id, const char* reason) {
        std::lock_guard lock(endings_mutex_);
        const auto it = endings_.find(id);
        if (it == endings_.end()) return;
        asio::post(it->second.executor, [w = it->second.watchdog, reason] { w->fire(reason); });
    }

    static asio::awaitable<void> serve(std::shared_ptr<DirectReceiver> self, tcp::socket socket,
                                       std::shared_ptr<noise::SocketWatchdog> watchdog, Id id,
                                       asio::ip::address seen) {
        // Gives the connection's place back however the session ends.
        struct Place {
            std::shared_ptr<DirectReceiver> r;
            Id id;
            ~Place() {
                r->gate_.close(id);
                std::lock_guard lock(r->endings_mutex_);
                r->endings_.erase(id);
            }
        } place{self, id};
        struct Disarm {
            std::shared_ptr<noise::SocketWatchdog> w;
            ~Disarm() { w->disarm(); }
        } disarm{watchdog};
        watchdog->arm(self->limits_.handshake_timeout, kHandshakeLimit);

        auto own = own_key_pair(self->service_.peers());
        if (!own) co_return;
        auto handshake = noise::responder_handshake(std::move(socket), *own, self->limits_.handshake_timeout);
        auto shaken = co_await std::move(handshake);
        if (!shaken) co_return;
        noise::SecureChannel channel = std::move(*shaken);
        const std::string sender = yol::hex_encode(channel.remote_static());
        // Strangers learn nothing and change nothing: the connection just ends.
        const auto name = paired_name(self->service_.peers(), sender);
        if (!name) co_return;
        if (self->gate_.finish_handshake(id, sender) != ConnectionGate::Served::Yes) co_return;
        watchdog->arm(kDirectSessionLimit, "session time limit");

        for (;;) {
            auto recv = pp::recv_message(channel);
            auto got = co_await std::move(recv);
            if (!got) co_return;
            if (auto* told = std::get_if<pp::ListenAddrs>(&*got)) {
                (void)learn_peer_addrs(self->service_.peers(), sender, merge_peer_addrs(seen, told->addrs));
                continue;
            }
            if (auto* relays = std::get_if<pp::Relays>(&*got)) {
                (void)learn_peer_relays(self->service_.peers(), sender, relays_of(*relays));
                continue;
            }
            // The last word of a peer that removed the pairing.
            if (std::holds_alternative<pp::Unpair>(*got)) {
                take_removal_now(self->service_, sender);
                co_return;
            }
            if (std::holds_alternative<pp::Ping>(*got)) {
                const pp::YolMessage pong = pp::Pong{};
                auto send = pp::send_message(channel, pong);
                auto sent = co_await std::move(send);
                if (!sent) co_return;
                continue;
            }
            auto* transfer = std::get_if<pp::VaultTransfer>(&*got);
            if (!transfer) co_return;
            const std::uint64_t size = transfer->vault_bytes.size();
            const std::string filename = transfer->filename;
            auto stored = store_direct_vault(self->service_, sender, *transfer);
            // Not stored: no confirmation, so the sender does not report it delivered (and
            // uses the relay).
            if (stored.no_room) tell_no_room(self->service_, {*stored.no_room, sender, *name});
            if (stored.no_room || stored.error) co_return;
            clear_no_room(self->service_);
            Json event = Json::object();
            event["id"] = stored.id;
            event["from_hex"] = sender;
            event["sender_name"] = *name;
            event["filename"] = filename;
            event["size"] = size;
            event["arrival"] = yol::stores::to_text(yol::stores::Arrival::Direct);
            self->service_.emit(kInboxReceivedEvent, std::move(event));

            const pp::YolMessage confirm = pp::VaultReceived{size};
            auto send = pp::send_message(channel, confirm);
            auto sent = co_await std::move(send);
            if (!sent) co_return;
        }
    }

    Service& service_;
    tcp::acceptor acceptor_;
    asio::steady_timer deadline_timer_;
    const DirectLimits limits_;
    ConnectionGate gate_;
    std::mutex endings_mutex_;
    std::map<Id, Ending> endings_;
    bool stopped_ = false;
};

}  // namespace

yol::Result<std::uint16_t, std::string> start_direct_receiver(Service& service) {
    const auto& data_dir = service.data_dir();
    // Nothing is written here: a first start leaves the data directory alone.
    const auto kept = load_direct_port(data_dir);
    auto forced = advertise_override();
    if (!forced) return yol::unexpected("bind: " + forced.error());
    const asio::ip::address bind_address =
        *forced ? **forced : asio::ip::address(asio::ip::address_v4::any());

    auto strand = asio::make_strand(service.executor());
    tcp::acceptor acceptor(strand);
    auto try_bind = [&](std::uint16_t port) {
        return yol::listen_on(acceptor, tcp::endpoint(bind_address, port), yol::ReuseAddress::Yes);
    };
    // Taken by something else: another free port, kept from now on (peers learn it when
    // this device next connects to them).
    if (auto ec = try_bind(kept.value_or(0)); ec && kept) {
        if ((ec = try_bind(0))) return yol::unexpected("bind: " + yol::socket_error_text(ec));
    } else if (ec) {
        return yol::unexpected("bind: " + yol::socket_error_text(ec));
    }
    asio::error_code ec;
    const std::uint16_t port = acceptor.local_endpoint(ec).port();
    if (ec) return yol::unexpected("bind: " + yol::socket_error_text(ec));
    service.note_running_port(port);
    if (kept && port != *kept)
        if (auto saved = save_direct_port(data_dir, port); !saved) return yol::unexpected(std::move(saved).error());

    // Read once: the places left over serve the relay sync and the stores.
    const auto& limits = service.direct_limits();
    auto receiver =
        std::make_shared<DirectReceiver>(service, std::move(acceptor), limits, connection_places(limits, yol::descriptor_limit()));
    std::weak_ptr<DirectReceiver> weak = receiver;
    auto stop = [weak] {
        if (auto r = weak.lock()) r->stop();
    };
    auto run = DirectReceiver::run(receiver);
    service.spawn(strand, std::move(run), stop);
    auto sweep = DirectReceiver::sweep(receiver);
    service.spawn(strand, std::move(sweep), stop);
    return port;
}

}  // namespace yol::delivery

// Pairing two installations and sending a vault directly to a paired peer: the QR card
// and its one-shot responder task, the invite preview, the initiator side, direct send.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/identity_access.hpp"
#include "commands/local_addrs.hpp"
#include "commands/registry.hpp"
#include "commands/relay_access.hpp"
#include "lib/app.hpp"
#include "yol/noise/channel.hpp"
#include "yol/base/encoding.hpp"
#include "yol/pairing/invite.hpp"
#include "yol/pairing/message_io.hpp"
#include "yol/identity/safety_number.hpp"
#include "yol/base/socket_addr.hpp"

namespace yol::app {

namespace {

namespace pp = yol::pairing;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

constexpr const char* kCompleteEvent = "pairing://complete";
constexpr int kListenBacklog = 128;

std::string reason(const asio::error_code& ec) {
    if (ec.category() == asio::system_category()) return yol::os_error_text(ec.value());
    return ec.message();
}

Json paired_peer(const std::string& id, const std::string& name, const std::string& device,
                 const std::string& safety, const std::vector<std::string>& addrs) {
    Json j = Json::object();
    j["id"] = id;
    j["peer_name"] = name;
    j["peer_device"] = device;
    j["safety_number"] = safety;
    j["peer_addrs"] = addrs;
    return j;
}

yol::stores::StoredPeer new_peer_record(const yol::Key32& key, std::string name, std::string device,
                               std::vector<std::string> addrs) {
    yol::stores::StoredPeer peer;
    peer.id = yol::hex_encode(key);
    peer.name = std::move(name);
    peer.device = std::move(device);
    peer.static_pk = yol::base64url_encode(key);
    peer.paired_at = yol::now_iso();
    peer.last_seen_at = peer.paired_at;
    peer.trust = yol::stores::Trust::Unverified;
    peer.last_addrs = std::move(addrs);
    return peer;
}

// Adds or updates the peer in memory, then takes the lock again to save.
yol::Result<void, std::string> store_peer(PeerState& peers, yol::stores::StoredPeer peer) {
    auto added = peers.store.with([&](yol::stores::PeerStore& s) { s.upsert_peer(std::move(peer)); });
    if (!added) return unexpected(std::move(added).error());
    return save_peer_store(peers);
}

// The QR card's identity: created if needed, then given this name and device (also when
// it existed), and saved.
yol::Result<yol::KeyPair, std::string> ensure_named_identity(PeerState& peers, const std::string& name,
                                                           const std::string& device) {
    auto ensured = peers.store.with([&](yol::stores::PeerStore& s) {
        auto kp = yol::identity::ensure_identity(s.own_identity, name, device, *peers.keystore);
        if (kp && s.own_identity) {
            s.own_identity->name = name;
            s.own_identity->device = device;
        }
        return kp;
    });
    if (!ensured) return unexpected(std::move(ensured).error());
    if (!*ensured) return unexpected(ensured->error().text());
    yol::KeyPair kp = ensured->value();
    if (auto saved = save_peer_store(peers); !saved) return unexpected(std::move(saved).error());
    return kp;
}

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
            // The connection itself lives inside the channel; shutting the descriptor down
            // (not closing it) wakes its pending read without racing the owner's close.
            if (self->active_fd_ >= 0) ::shutdown(self->active_fd_, SHUT_RDWR);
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
        self->app_.shell().emit_event(kCompleteEvent, std::move(payload));
    }

private:
    // Clears the descriptor mark when the connection is gone, on every path.
    struct ActiveMark {
        int& fd;
        ~ActiveMark() { fd = -1; }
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
        auto accept_op = acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        auto accepted = co_await std::move(accept_op);
        close_listener();  // one connection per card
        if (std::get<0>(accepted)) {
            if (expired_) co_return unexpected("accept: timed out: invite expired at " + expires_at_);
            co_return unexpected("accept: " + reason(std::get<0>(accepted)));
        }
        tcp::socket socket = std::move(std::get<1>(accepted));

        yol::Key32 their{};
        pp::Identity their_identity;
        {
            ActiveMark mark{active_fd_};
            active_fd_ = socket.native_handle();
            auto handshake = yol::noise::responder_handshake(std::move(socket), own_);
            auto shaken = co_await std::move(handshake);
            if (!shaken) co_return unexpected(shaken.error().text());
            yol::noise::SecureChannel channel = std::move(*shaken);
            their = channel.remote_static();

            const pp::YolMessage mine = pp::Identity{name_, device_};
            auto send = pp::send_message(channel, mine);
            auto sent = co_await std::move(send);
            if (!sent) co_return unexpected("send identity: " + sent.error().text());

            auto recv = pp::recv_message(channel);
            auto got = co_await std::move(recv);
            if (!got) co_return unexpected("recv identity: " + got.error().text());
            auto* identity = std::get_if<pp::Identity>(&*got);
            if (!identity) co_return unexpected("expected Identity, got " + pp::display_message(*got));
            their_identity = std::move(*identity);
        }

        const std::string safety = yol::identity::safety_number(own_.public_key, their);
        yol::stores::StoredPeer record = new_peer_record(their, their_identity.name, their_identity.device, {});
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
    int active_fd_ = -1;
};

asio::awaitable<CommandResult> pairing_show_qr(App& app, const Args& args) {
    const auto name = args.required<std::string>("name");
    const auto device = args.required<std::string>("device");

    // Saved even when a later step fails.
    auto kp = ensure_named_identity(app.peers(), name, device);
    if (!kp) co_return CommandResult::failure(std::move(kp).error());
    const std::string own_public_hex = yol::hex_encode(kp->public_key);

    auto forced = advertise_override();
    if (!forced) co_return CommandResult::failure("bind: " + forced.error());
    const asio::ip::address bind_address = *forced ? **forced : asio::ip::address(asio::ip::address_v4::any());
    auto strand = asio::make_strand(app.executor());
    tcp::acceptor acceptor(strand);
    asio::error_code ec;
    const tcp::endpoint bind_endpoint(bind_address, 0);
    acceptor.open(bind_endpoint.protocol(), ec);
    if (!ec) acceptor.bind(bind_endpoint, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (ec) co_return CommandResult::failure("bind: " + reason(ec));
    const auto local = acceptor.local_endpoint(ec);
    if (ec) co_return CommandResult::failure("local_addr: " + reason(ec));

    auto invite = pp::create_invite(kp->public_key, name, device, local_ipv4_addrs(local.port()));
    if (!invite) co_return CommandResult::failure(invite.error().text());
    auto qr_text = pp::encode_invite(*invite);
    if (!qr_text) co_return CommandResult::failure(qr_text.error().text());
    auto qr_svg = pp::invite_qr_svg(*invite);
    if (!qr_svg) co_return CommandResult::failure(qr_svg.error().text());

    auto task = std::make_shared<ResponderTask>(app, std::move(acceptor), *kp, invite->name, invite->device,
                                                invite->expires_at);
    std::weak_ptr<ResponderTask> weak = task;
    task->set_board_id(app.listeners().open([weak] {
        if (auto t = weak.lock()) t->stop(true);
    }));
    auto run = ResponderTask::run(std::move(task));
    app.spawn_background(strand, std::move(run), [weak] {
        if (auto t = weak.lock()) t->stop();
    });

    Json result = Json::object();
    result["qr_text"] = std::move(*qr_text);
    result["qr_svg"] = std::move(*qr_svg);
    result["own_public_hex"] = own_public_hex;
    result["listen_port"] = local.port();
    co_return CommandResult::success(std::move(result));
}

// Decodes and expiry-checks an invite text.
yol::Result<pp::PairingInvite, std::string> read_invite(const std::string& text) {
    auto invite = pp::decode_invite(text);
    if (!invite) return unexpected(invite.error().text());
    if (auto fresh = pp::check_invite_expiry(*invite, std::chrono::system_clock::now()); !fresh)
        return unexpected(fresh.error().text());
    return std::move(*invite);
}

asio::awaitable<CommandResult> pairing_preview_invite(App&, const Args& args) {
    const auto text = args.required<std::string>("qrText");
    auto invite = read_invite(text);
    if (!invite) co_return CommandResult::failure(std::move(invite).error());
    Json result = Json::object();
    result["name"] = invite->name;
    result["device"] = invite->device;
    result["public_hex"] = yol::hex_encode(invite->static_pk);
    result["addrs"] = invite->addrs;
    result["expires_at"] = invite->expires_at;
    co_return CommandResult::success(std::move(result));
}

asio::awaitable<CommandResult> pairing_accept_invite(App& app, const Args& args) {
    const auto text = args.required<std::string>("qrText");
    const auto own_name = args.required<std::string>("ownName");
    const auto own_device = args.required<std::string>("ownDevice");

    auto invite = read_invite(text);
    if (!invite) co_return CommandResult::failure(std::move(invite).error());
    const yol::Key32 their = pp::invite_static_key(*invite);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& addr : invite->addrs) {
        auto endpoint = yol::parse_socket_addr(addr);
        if (!endpoint) co_return CommandResult::failure(yol::PairingError::malformed_invite("invalid addr: " + addr).text());
        endpoints.push_back(*endpoint);
    }

    auto kp = ensure_identity_and_save(app.peers(), own_name, own_device);
    if (!kp) co_return CommandResult::failure(std::move(kp).error());

    auto executor = co_await asio::this_coro::executor;
    std::optional<tcp::socket> socket;
    std::string last_failure = "no addrs";
    for (std::size_t i = 0; i < endpoints.size() && !socket; ++i) {
        auto connect = yol::noise::connect_with_timeout(executor, endpoints[i], yol::noise::kConnectTimeout);
        auto connected = co_await std::move(connect);
        if (!connected) {
            last_failure = invite->addrs[i] + ": " + connected.error();
            continue;
        }
        socket.emplace(std::move(*connected));
    }
    if (!socket) co_return CommandResult::failure("could not connect to any advertised address: " + last_failure);

    auto handshake = yol::noise::initiator_handshake(std::move(*socket), *kp, their);
    auto shaken = co_await std::move(handshake);
    if (!shaken) co_return CommandResult::failure(shaken.error().text());
    yol::noise::SecureChannel channel = std::move(*shaken);

    auto recv = pp::recv_message(channel);
    auto got = co_await std::move(recv);
    if (!got) co_return CommandResult::failure("recv identity: " + got.error().text());
    if (!std::holds_alternative<pp::Identity>(*got))
        co_return CommandResult::failure("expected Identity from responder, got " + pp::display_message(*got));

    const pp::YolMessage mine = pp::Identity{own_name, own_device};
    auto send = pp::send_message(channel, mine);
    auto sent = co_await std::move(send);
    if (!sent) co_return CommandResult::failure("send identity: " + sent.error().text());

    const std::string safety = yol::identity::safety_number(kp->public_key, their);
    yol::stores::StoredPeer record = new_peer_record(their, invite->name, invite->device, invite->addrs);
    Json result = paired_peer(record.id, record.name, record.device, safety, invite->addrs);
    if (auto stored = store_peer(app.peers(), std::move(record)); !stored)
        co_return CommandResult::failure(std::move(stored).error());
    co_return CommandResult::success(std::move(result));
}

asio::awaitable<CommandResult> pairing_send_vault(App& app, const Args& args) {
    const auto peer_id = args.required<std::string>("peerId");
    auto vault_bytes = args.required<Bytes>("vaultBytes");
    auto filename = args.required<std::string>("filename");
    auto note = args.optional<std::string>("note");

    auto found = app.peers().store.with([&](yol::stores::PeerStore& s) -> std::optional<yol::stores::StoredPeer> {
        if (const auto* p = s.find_peer(peer_id)) return *p;
        return std::nullopt;
    });
    if (!found) co_return CommandResult::failure(std::move(found).error());
    if (!*found) co_return CommandResult::failure("unknown peer: " + peer_id);
    const yol::stores::StoredPeer peer = std::move(**found);

    auto their_key = decode_peer_key(peer, "bad peer static_pk in store: ", KeyLengthText::WithLength);
    if (!their_key) co_return CommandResult::failure(std::move(their_key).error());
    const yol::Key32 their = *their_key;

    auto kp = ensure_identity_and_save(app.peers());
    if (!kp) co_return CommandResult::failure(std::move(kp).error());

    auto executor = co_await asio::this_coro::executor;
    std::optional<tcp::socket> socket;
    std::string last_failure = "no addrs";
    for (const auto& addr : peer.last_addrs) {
        auto endpoint = yol::parse_socket_addr(addr);
        if (!endpoint) {
            last_failure = "bad addr " + addr + ": " + endpoint.error();
            continue;
        }
        auto connect = yol::noise::connect_with_timeout(executor, *endpoint, yol::noise::kConnectTimeout);
        auto connected = co_await std::move(connect);
        if (!connected) {
            last_failure = addr + ": " + connected.error();
            continue;
        }
        socket.emplace(std::move(*connected));
        break;
    }
    if (!socket) co_return CommandResult::failure("could not reach any peer address: " + last_failure);

    auto handshake = yol::noise::initiator_handshake(std::move(*socket), *kp, their);
    auto shaken = co_await std::move(handshake);
    if (!shaken) co_return CommandResult::failure(shaken.error().text());
    yol::noise::SecureChannel channel = std::move(*shaken);

    const pp::YolMessage transfer =
        pp::VaultTransfer{std::move(filename), std::move(vault_bytes), std::move(note), yol::now_millis()};
    auto send = pp::send_message(channel, transfer);
    auto sent = co_await std::move(send);
    if (!sent) co_return CommandResult::failure(sent.error().text());
    // No answer is expected; end our side cleanly so the last fragment is not cut off.
    asio::error_code ignored;
    channel.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return CommandResult::success(nullptr);
}

}  // namespace

void register_pairing_commands(CommandTable& table) {
    table.add("pairing_show_qr", pairing_show_qr);
    table.add("pairing_preview_invite", pairing_preview_invite);
    table.add("pairing_accept_invite", pairing_accept_invite);
    table.add("pairing_send_vault", pairing_send_vault);
}

}  // namespace yol::app

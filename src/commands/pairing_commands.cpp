// Pairing two installations: the QR card (its listener is the delivery engine's pairing
// responder), the invite preview, the initiator side.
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

#include "yol/app/identity_access.hpp"
#include "commands/registry.hpp"
#include "lib/app.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/listen.hpp"
#include "yol/delivery/local_addrs.hpp"
#include "yol/delivery/pairing_exchange.hpp"
#include "yol/delivery/pairing_responder.hpp"
#include "yol/noise/channel.hpp"
#include "yol/pairing/invite.hpp"
#include "yol/pairing/session.hpp"
#include "yol/identity/safety_number.hpp"
#include "yol/base/socket_addr.hpp"

namespace yol::app {

namespace {

namespace pp = yol::pairing;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

// The QR card's identity: created if needed, then given this name and device (also when
// it existed), and saved.
yol::Result<yol::KeyPair, std::string> ensure_named_identity(PeerState& peers, const std::string& name,
                                                           const std::string& device) {
    // Creating and renaming share one callback, so no other user of the store sees the identity
    // between the two steps.
    auto ensured = peers.store.with([&](yol::stores::PeerStore& s) {
        auto kp = yol::identity::ensure_identity(s.own_identity, name, device, *peers.keystore);
        // Both are tested: ensure_identity may have failed, and own_identity must hold a value
        // before it is dereferenced.
        if (kp && s.own_identity) {
            s.own_identity->name = name;
            s.own_identity->device = device;
        }
        return kp;
    });
    if (!ensured) return unexpected(std::move(ensured).error());
    if (!*ensured) return unexpected(ensured->error().text());
    yol::KeyPair kp = ensured->value();
    // The key pair is returned only after the save has succeeded, so a card is not shown for an
    // identity that was not written.
    if (auto saved = save_peer_store(peers); !saved) return unexpected(std::move(saved).error());
    return kp;
}

// The order matters: the identity supplies the key for the invite, the bound listener supplies its
// port, and the responder starts only when the card's text and picture both exist.
asio::awaitable<CommandResult> pairing_show_qr(App& app, const Args& args) {
    const auto name = args.required<std::string>("name");
    const auto device = args.required<std::string>("device");

    // Saved even when a later step fails.
    auto kp = ensure_named_identity(app.peers(), name, device);
    if (!kp) co_return CommandResult::failure(std::move(kp).error());
    const std::string own_public_hex = yol::hex_encode(kp->public_key);

    auto forced = delivery::advertise_override();
    if (!forced) co_return CommandResult::failure("bind: " + forced.error());
    const asio::ip::address bind_address = *forced ? **forced : asio::ip::address(asio::ip::address_v4::any());
    auto strand = asio::make_strand(app.executor());
    tcp::acceptor acceptor(strand);
    // Port 0 lets the system pick a free port. The real number is known only after binding, so it
    // is read back from local_endpoint before the invite is made.
    if (auto ec = yol::listen_on(acceptor, tcp::endpoint(bind_address, 0), yol::ReuseAddress::No))
        co_return CommandResult::failure("bind: " + yol::socket_error_text(ec));
    asio::error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    if (ec) co_return CommandResult::failure("local_addr: " + yol::socket_error_text(ec));

    auto invite = pp::create_invite(kp->public_key, name, device, delivery::local_ipv4_addrs(local.port()));
    if (!invite) co_return CommandResult::failure(invite.error().text());
    auto qr_text = pp::encode_invite(*invite);
    if (!qr_text) co_return CommandResult::failure(qr_text.error().text());
    auto qr_svg = pp::invite_qr_svg(*invite);
    if (!qr_svg) co_return CommandResult::failure(qr_svg.error().text());

    // Comes after the last step that can fail: on any earlier return the acceptor is destroyed and
    // its socket closed. From here the responder owns it, which is why the port below is read from
    // the saved `local` and not from the acceptor. The name, device and expiry are taken from the
    // invite, so the responder works with what the card states.
    delivery::start_pairing_responder(app.delivery(), std::move(acceptor), *kp, invite->name, invite->device, invite->expires_at);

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

// Only reads the text: it opens no connection and stores nothing, so it can be repeated freely.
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

// Checks the whole invite first, then ensures the own identity, connects, shakes hands and stores
// the peer. An identity that was saved stays saved when a later step fails.
asio::awaitable<CommandResult> pairing_accept_invite(App& app, const Args& args) {
    const auto text = args.required<std::string>("qrText");
    const auto own_name = args.required<std::string>("ownName");
    const auto own_device = args.required<std::string>("ownDevice");

    auto invite = read_invite(text);
    if (!invite) co_return CommandResult::failure(std::move(invite).error());
    // The other side's key comes from the invite, not from the connection. The handshake and the
    // safety number both use it, so they refer to the same key.
    const yol::Key32 their = pp::invite_static_key(*invite);
    // One bad address rejects the invite even if others are good. This runs before the identity is
    // touched, so a malformed invite changes nothing on disk.
    for (const auto& addr : invite->addrs) {
        if (!yol::parse_socket_addr(addr))
            co_return CommandResult::failure(yol::PairingError::malformed_invite("invalid addr: " + addr).text());
    }

    // Unlike ensure_named_identity, no step here overwrites the name and device of an existing
    // identity.
    auto kp = ensure_identity_and_save(app.peers(), own_name, own_device);
    if (!kp) co_return CommandResult::failure(std::move(kp).error());

    auto executor = co_await asio::this_coro::executor;
    auto connect = pp::connect_first(executor, invite->addrs);
    auto socket = co_await std::move(connect);
    if (!socket) co_return CommandResult::failure("could not connect to any advertised address: " + socket.error());

    auto handshake = yol::noise::initiator_handshake(std::move(*socket), *kp, their);
    auto shaken = co_await std::move(handshake);
    if (!shaken) co_return CommandResult::failure(shaken.error().text());
    // Has to stay a local of this coroutine: it is passed on as an lvalue, and an asio awaitable
    // starts running only when it is awaited, so the exchange uses the channel after the call has
    // returned.
    yol::noise::SecureChannel channel = std::move(*shaken);

    // The invite's address is the card's listener, closed from now on: kept only when the
    // responder tells no address it listens at for paired devices (an older one does not).
    auto exchange = delivery::exchange_and_store(
        app.delivery(), channel,
        {pp::Identity{own_name, own_device}, pp::Side::Initiator, pp::Identity{invite->name, invite->device}, invite->addrs});
    auto stored = co_await std::move(exchange);
    if (!stored) co_return CommandResult::failure(std::move(stored).error());
    const std::string safety = yol::identity::safety_number(kp->public_key, their);
    co_return CommandResult::success(delivery::paired_peer(stored->id, stored->name, stored->device, safety, invite->addrs));
}

}  // namespace

void register_pairing_commands(CommandTable& table) {
    table.add("pairing_show_qr", pairing_show_qr);
    table.add("pairing_preview_invite", pairing_preview_invite);
    table.add("pairing_accept_invite", pairing_accept_invite);
}

}  // namespace yol::app

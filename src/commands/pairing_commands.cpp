// Pairing two installations: the QR card (its listener runs in pairing_responder.cpp), the
// invite preview, the initiator side.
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
#include "commands/pairing_records.hpp"
#include "commands/pairing_responder.hpp"
#include "commands/peer_addrs.hpp"
#include "commands/registry.hpp"
#include "commands/relay_access.hpp"
#include "lib/app.hpp"
#include "yol/noise/channel.hpp"
#include "yol/base/encoding.hpp"
#include "yol/pairing/invite.hpp"
#include "yol/pairing/session.hpp"
#include "yol/identity/safety_number.hpp"
#include "yol/base/socket_addr.hpp"

namespace yol::app {

namespace {

namespace pp = yol::pairing;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

constexpr int kListenBacklog = 128;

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
    if (ec) co_return CommandResult::failure("bind: " + socket_error_text(ec));
    const auto local = acceptor.local_endpoint(ec);
    if (ec) co_return CommandResult::failure("local_addr: " + socket_error_text(ec));

    auto invite = pp::create_invite(kp->public_key, name, device, local_ipv4_addrs(local.port()));
    if (!invite) co_return CommandResult::failure(invite.error().text());
    auto qr_text = pp::encode_invite(*invite);
    if (!qr_text) co_return CommandResult::failure(qr_text.error().text());
    auto qr_svg = pp::invite_qr_svg(*invite);
    if (!qr_svg) co_return CommandResult::failure(qr_svg.error().text());

    start_pairing_responder(app, std::move(acceptor), *kp, invite->name, invite->device, invite->expires_at);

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
    for (const auto& addr : invite->addrs) {
        if (!yol::parse_socket_addr(addr))
            co_return CommandResult::failure(yol::PairingError::malformed_invite("invalid addr: " + addr).text());
    }

    auto kp = ensure_identity_and_save(app.peers(), own_name, own_device);
    if (!kp) co_return CommandResult::failure(std::move(kp).error());

    auto executor = co_await asio::this_coro::executor;
    auto connect = pp::connect_first(executor, invite->addrs);
    auto socket = co_await std::move(connect);
    if (!socket) co_return CommandResult::failure("could not connect to any advertised address: " + socket.error());

    auto handshake = yol::noise::initiator_handshake(std::move(*socket), *kp, their);
    auto shaken = co_await std::move(handshake);
    if (!shaken) co_return CommandResult::failure(shaken.error().text());
    yol::noise::SecureChannel channel = std::move(*shaken);

    auto exchange = pp::exchange_identities(channel, pp::Identity{own_name, own_device}, pp::Side::Initiator);
    auto exchanged = co_await std::move(exchange);
    if (!exchanged) co_return CommandResult::failure(std::move(exchanged).error());

    // The invite's address is the card's listener, closed from now on: keep where the
    // responder listens for paired devices when it tells us (an older one does not).
    std::vector<std::string> peer_addrs = invite->addrs;
    {
        asio::error_code ec;
        const auto remote = channel.socket().remote_endpoint(ec);
        auto swap = swap_listen_addrs(channel, own_listen_addrs(app.peers().path.parent_path()));
        auto told = co_await std::move(swap);
        if (told) {
            auto merged = merge_peer_addrs(ec ? std::nullopt : std::optional(remote.address()), *told);
            if (!merged.empty()) peer_addrs = std::move(merged);
        }
    }

    const std::string safety = yol::identity::safety_number(kp->public_key, their);
    yol::stores::StoredPeer record = new_peer_record(their, invite->name, invite->device, std::move(peer_addrs));
    Json result = paired_peer(record.id, record.name, record.device, safety, invite->addrs);
    if (auto stored = store_peer(app.peers(), std::move(record)); !stored)
        co_return CommandResult::failure(std::move(stored).error());
    co_return CommandResult::success(std::move(result));
}

}  // namespace

void register_pairing_commands(CommandTable& table) {
    table.add("pairing_show_qr", pairing_show_qr);
    table.add("pairing_preview_invite", pairing_preview_invite);
    table.add("pairing_accept_invite", pairing_accept_invite);
}

}  // namespace yol::app

// Sending a vault to a paired peer: directly over the LAN, or into its relay mailbox. Each
// call makes its own connection; nothing is kept between calls.
#include <sodium.h>

#include <optional>
#include <string>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "commands/identity_access.hpp"
#include "commands/registry.hpp"
#include "commands/relay_access.hpp"
#include "commands/vault_payloads.hpp"
#include "lib/app.hpp"
#include "yol/base/encoding.hpp"
#include "yol/noise/channel.hpp"
#include "yol/pairing/message_io.hpp"
#include "yol/pairing/session.hpp"
#include "yol/relay/client.hpp"

namespace yol::app {

namespace {

namespace pp = yol::pairing;
namespace rl = yol::relay;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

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
    auto connect = pp::connect_first(executor, peer.last_addrs);
    auto socket = co_await std::move(connect);
    if (!socket) co_return CommandResult::failure("could not reach any peer address: " + socket.error());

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

asio::awaitable<CommandResult> relay_send_to_peer(App& app, const Args& args) {
    const auto peer_id = args.required<std::string>("peerId");
    const auto vault_bytes = args.required<Bytes>("vaultBytes");
    const auto filename = args.required<std::string>("filename");
    const auto note = args.optional<std::string>("note");

    auto recipient = paired_peer_key(app.peers(), peer_id, KeyLengthText::WithLength);
    if (!recipient) co_return CommandResult::failure(std::move(recipient).error());

    auto open = open_relay(app);
    auto client = co_await std::move(open);
    if (!client) co_return CommandResult::failure(std::move(client).error());

    // One record when it fits one envelope; otherwise pieces the receiver joins.
    std::vector<std::string> payloads;
    try {
        std::uint8_t transfer[16];
        randombytes_buf(transfer, sizeof transfer);
        auto made = vault_payloads(filename, note, yol::now_millis(), vault_bytes, yol::hex_encode(transfer));
        if (!made) co_return CommandResult::failure("envelope encode: " + made.error());
        payloads = std::move(*made);
    } catch (const std::exception& e) {
        co_return CommandResult::failure(std::string("envelope encode: ") + e.what());
    }

    rl::EnvelopeId last{};
    for (const auto& payload : payloads) {
        auto deliver = client->deliver(*recipient, rl::Bytes(payload.begin(), payload.end()));
        auto id = co_await std::move(deliver);
        if (!id) co_return CommandResult::failure("relay deliver: " + id.error().text());
        last = *id;
    }
    co_return CommandResult::success(yol::hex_encode(last));
}

}  // namespace

void register_send_commands(CommandTable& table) {
    table.add("pairing_send_vault", pairing_send_vault);
    table.add("relay_send_to_peer", relay_send_to_peer);
}

}  // namespace yol::app

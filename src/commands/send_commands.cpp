// Sending a vault to a paired peer: directly over the LAN (delivered once the peer confirms
// it stored the vault), or into its relay mailbox, or the first that works (deliver_vault).
// Each call makes its own connections; nothing is kept between calls.
#include <sodium.h>

#include <optional>
#include <string>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "commands/identity_access.hpp"
#include "commands/registry.hpp"
#include "commands/peer_addrs.hpp"
#include "commands/relay_access.hpp"
#include "commands/relay_payloads.hpp"
#include "lib/app.hpp"
#include "lib/inbox_state.hpp"
#include "yol/base/encoding.hpp"
#include "yol/noise/channel.hpp"
#include "yol/noise/timeout.hpp"
#include "yol/pairing/message_io.hpp"
#include "yol/pairing/session.hpp"
#include "yol/relay/client.hpp"

namespace yol::app {

namespace {

namespace pp = yol::pairing;
namespace rl = yol::relay;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

// A peer on the LAN answers at once; one that does not is tried no longer than this.
constexpr std::chrono::seconds kDirectConnectLimit{3};
// From the last byte of the vault to the peer's word that it is stored.
constexpr std::chrono::seconds kConfirmLimit{10};

struct Outgoing {
    std::string peer_id;
    Bytes vault;
    std::string filename;
    std::optional<std::string> note;
    std::uint64_t timestamp = 0;  // one clock reading for both ways, so they describe one vault
};

Outgoing read_outgoing(const Args& args) {
    Outgoing o;
    o.peer_id = args.required<std::string>("peerId");
    o.vault = args.required<Bytes>("vaultBytes");
    o.filename = args.required<std::string>("filename");
    o.note = args.optional<std::string>("note");
    o.timestamp = yol::now_millis();
    return o;
}

// Hands the vault to the peer over the LAN and waits for its confirmation that the vault is
// in its inbox. `connect_limit` bounds each address. Errors: the texts of the direct send
// ("unknown peer: {}", "could not reach any peer address: {}", a handshake's text, ...), and
// "not confirmed by the peer: {}" when it took the vault but never said it stored it.
asio::awaitable<yol::Result<void, std::string>> send_direct(App& app, const Outgoing& out,
                                                            std::chrono::milliseconds connect_limit) {
    auto found = app.peers().store.with([&](yol::stores::PeerStore& s) -> std::optional<yol::stores::StoredPeer> {
        if (const auto* p = s.find_peer(out.peer_id)) return *p;
        return std::nullopt;
    });
    if (!found) co_return yol::unexpected(std::move(found).error());
    if (!*found) co_return yol::unexpected("unknown peer: " + out.peer_id);
    const yol::stores::StoredPeer peer = std::move(**found);

    auto their_key = decode_peer_key(peer, "bad peer static_pk in store: ", KeyLengthText::WithLength);
    if (!their_key) co_return yol::unexpected(std::move(their_key).error());
    const yol::Key32 their = *their_key;

    auto kp = ensure_identity_and_save(app.peers());
    if (!kp) co_return yol::unexpected(std::move(kp).error());

    auto executor = co_await asio::this_coro::executor;
    auto connect = pp::connect_first(executor, peer.last_addrs, connect_limit);
    auto socket = co_await std::move(connect);
    if (!socket) co_return yol::unexpected("could not reach any peer address: " + socket.error());

    auto handshake = yol::noise::initiator_handshake(std::move(*socket), *kp, their);
    auto shaken = co_await std::move(handshake);
    if (!shaken) co_return yol::unexpected(shaken.error().text());
    yol::noise::SecureChannel channel = std::move(*shaken);

    // Where this device listens, so the peer can reach it directly too.
    if (auto mine = own_listen_addrs(app.peers().path.parent_path()); !mine.empty()) {
        const pp::YolMessage told = pp::ListenAddrs{std::move(mine)};
        auto tell = pp::send_message(channel, told);
        auto sent = co_await std::move(tell);
        if (!sent) co_return yol::unexpected(sent.error().text());
    }
    const pp::YolMessage transfer = pp::VaultTransfer{out.filename, out.vault, out.note, out.timestamp};
    auto send = pp::send_message(channel, transfer);
    auto sent = co_await std::move(send);
    if (!sent) co_return yol::unexpected(sent.error().text());

    // Delivered only once the peer says the vault is stored; an older peer never does.
    auto watchdog = std::make_shared<yol::noise::SocketWatchdog>(executor, channel.socket().native_handle());
    watchdog->arm(kConfirmLimit, "timed out waiting for the peer's confirmation");
    auto recv = pp::recv_message(channel);
    auto answer = co_await std::move(recv);
    const char* fired = watchdog->fired();
    watchdog->disarm();
    if (!answer)
        co_return yol::unexpected("not confirmed by the peer: " + (fired ? std::string(fired) : answer.error().text()));
    const auto* confirmed = std::get_if<pp::VaultReceived>(&*answer);
    if (!confirmed) co_return yol::unexpected("not confirmed by the peer: got " + pp::display_message(*answer));
    if (confirmed->size != out.vault.size())
        co_return yol::unexpected("not confirmed by the peer: it stored " + std::to_string(confirmed->size) +
                                  " bytes of " + std::to_string(out.vault.size()));
    asio::error_code ignored;
    channel.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return yol::Result<void, std::string>{};
}

// Deposits the vault in the peer's relay mailbox (pieces when it does not fit one envelope).
// The last envelope's id. Errors: the relay commands' texts.
asio::awaitable<yol::Result<std::string, std::string>> send_by_relay(App& app, const Outgoing& out) {
    auto recipient = paired_peer_key(app.peers(), out.peer_id, KeyLengthText::WithLength);
    if (!recipient) co_return yol::unexpected(std::move(recipient).error());

    auto open = open_relay(app);
    auto client = co_await std::move(open);
    if (!client) co_return yol::unexpected(std::move(client).error());

    // One record when it fits one envelope; otherwise pieces the receiver joins.
    std::vector<std::string> payloads;
    try {
        std::uint8_t transfer[16];
        randombytes_buf(transfer, sizeof transfer);
        auto made = vault_payloads(out.filename, out.note, out.timestamp, out.vault, yol::hex_encode(transfer));
        if (!made) co_return yol::unexpected("envelope encode: " + made.error());
        payloads = std::move(*made);
    } catch (const std::exception& e) {
        co_return yol::unexpected(std::string("envelope encode: ") + e.what());
    }

    rl::EnvelopeId last{};
    for (const auto& payload : payloads) {
        auto deliver = client->deliver(*recipient, rl::Bytes(payload.begin(), payload.end()));
        auto id = co_await std::move(deliver);
        if (!id) co_return yol::unexpected("relay deliver: " + id.error().text());
        last = *id;
    }
    co_return yol::hex_encode(last);
}

// Keeps the record of a vault that left, for the page's list of sent vaults; its id. A record
// that cannot be written does not undo the send.
std::string record_sent(App& app, const Outgoing& out, yol::stores::SentWay way) {
    using yol::stores::SentState;
    auto kept = with_sent(app.inbox(), [&](yol::stores::SentStore& s) {
        const std::string id = s.add({{}, out.peer_id, out.filename, out.vault.size(), out.timestamp, way,
                                      way == yol::stores::SentWay::Direct ? SentState::Delivered : SentState::Waiting, 0})
                                   .id;
        return s.save() ? id : std::string();
    });
    return kept ? *kept : std::string();
}

asio::awaitable<CommandResult> pairing_send_vault(App& app, const Args& args) {
    const Outgoing out = read_outgoing(args);
    auto direct = send_direct(app, out, yol::noise::kConnectTimeout);
    auto done = co_await std::move(direct);
    if (!done) co_return CommandResult::failure(std::move(done).error());
    record_sent(app, out, yol::stores::SentWay::Direct);
    co_return CommandResult::success(nullptr);
}

asio::awaitable<CommandResult> relay_send_to_peer(App& app, const Args& args) {
    const Outgoing out = read_outgoing(args);
    auto relay = send_by_relay(app, out);
    auto id = co_await std::move(relay);
    if (!id) co_return CommandResult::failure(std::move(id).error());
    record_sent(app, out, yol::stores::SentWay::Relay);
    co_return CommandResult::success(std::move(*id));
}

// Errors of the direct way that are the user's to know about, not a reason to use the relay.
bool final_direct_error(const std::string& error) {
    return error.starts_with("unknown peer: ") || error.starts_with("bad peer static_pk") ||
           error.starts_with("peer static_pk wrong length") || error.starts_with("transport message too large") ||
           error.find("mutex poisoned") != std::string::npos;
}

// The page's send: directly when the peer answers on the LAN and confirms, else through the
// relay. {way: "direct", sent_id} or {way: "relay", envelope_id, direct_error, sent_id}
// (sent_id: its record in sent_list, "" when that could not be written).
asio::awaitable<CommandResult> deliver_vault(App& app, const Args& args) {
    const Outgoing out = read_outgoing(args);
    std::string direct_error;
    {
        auto direct = send_direct(app, out, kDirectConnectLimit);
        auto done = co_await std::move(direct);
        if (done)
            co_return CommandResult::success(
                Json{{"way", "direct"}, {"sent_id", record_sent(app, out, yol::stores::SentWay::Direct)}});
        direct_error = std::move(done).error();
    }
    if (final_direct_error(direct_error)) co_return CommandResult::failure(std::move(direct_error));
    auto relay = send_by_relay(app, out);
    auto id = co_await std::move(relay);
    if (!id) co_return CommandResult::failure(std::move(id).error());
    Json result = Json::object();
    result["way"] = "relay";
    result["envelope_id"] = std::move(*id);
    result["direct_error"] = std::move(direct_error);
    result["sent_id"] = record_sent(app, out, yol::stores::SentWay::Relay);
    co_return CommandResult::success(std::move(result));
}

}  // namespace

void register_send_commands(CommandTable& table) {
    table.add("pairing_send_vault", pairing_send_vault);
    table.add("relay_send_to_peer", relay_send_to_peer);
    table.add("deliver_vault", deliver_vault);
}

}  // namespace yol::app

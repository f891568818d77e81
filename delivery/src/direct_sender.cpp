/*
 * Hands one vault straight to a paired peer over an encrypted connection and reports success only
 * when the peer answers that it stored the full size. Control runs from the store lookup, which
 * yields the peer's record and decoded key, through connect and handshake to a fixed series of
 * messages on one channel: own listen addresses, own relays, the vault, then the wait for the
 * answer. The first failure ends the attempt with an error, and nothing is retried here. Failures
 * up to the vault's sending keep their own codes, while those after it share NotConfirmed.
 */
#include "yol/delivery/direct_sender.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "yol/app/identity_access.hpp"
#include "yol/app/peer_keys.hpp"
#include "yol/delivery/peer_addrs.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/delivery/service.hpp"
#include "yol/noise/channel.hpp"
#include "yol/noise/timeout.hpp"
#include "yol/pairing/message_io.hpp"
#include "yol/pairing/session.hpp"

namespace yol::delivery {

namespace pp = yol::pairing;
using asio::ip::tcp;

namespace {

yol::Error error_of(const yol::PairingError& e) { return yol::make_error(e.code(), e.text()); }

}  // namespace

yol::Result<DirectTarget, yol::Error> direct_target(Service& service, const std::string& peer_id) {
    using yol::ErrorCode;
    // The record is copied out inside the callback, so nothing later points into the store. The
    // result has two layers: the outer one fails when the store can't be used, the inner one is
    // empty when no peer has this id.
    auto found = service.peers().store.try_with([&](yol::stores::PeerStore& s) -> std::optional<yol::stores::StoredPeer> {
        if (const auto* p = s.find_peer(peer_id)) return *p;
        return std::nullopt;
    });
    if (!found) return yol::unexpected(std::move(found).error());
    if (!*found) return yol::unexpected(yol::make_error(ErrorCode::UnknownPeer, "unknown peer: " + peer_id));
    // A removed peer gets the same code as one never known; only the text tells them apart.
    if (auto removed = removed_text(**found)) return yol::unexpected(yol::make_error(ErrorCode::UnknownPeer, std::move(*removed)));
    // A key that does not decode counts as damage to the store, not as an unknown peer.
    auto key = app::decode_peer_key(**found, "bad peer static_pk in store: ", app::KeyLengthText::WithLength);
    if (!key) return yol::unexpected(yol::make_error(ErrorCode::Damaged, std::move(key).error()));
    return DirectTarget{std::move(**found), *key};
}

// Looks the peer up first, so an unknown or removed one fails before any connection is tried. The
// coroutine holds `service` and `out` by reference: both must live until it finishes.
asio::awaitable<yol::Result<void, yol::Error>> send_direct(Service& service, const Outgoing& out,
                                                           std::chrono::milliseconds connect_limit) {
    auto target = direct_target(service, out.peer_id);
    if (!target) co_return yol::unexpected(std::move(target).error());
    auto send = send_direct_to(service, *target, out, connect_limit);
    co_return co_await std::move(send);
}

// For callers that already hold a target, which must outlive the coroutine because `peer` below
// refers into it.
asio::awaitable<yol::Result<void, yol::Error>> send_direct_to(Service& service, const DirectTarget& target,
                                                              const Outgoing& out,
                                                              std::chrono::milliseconds connect_limit) {
    using yol::ErrorCode;
    using yol::make_error;
    const yol::stores::StoredPeer& peer = target.peer;
    const yol::Key32 their = target.key;

    auto kp = app::ensure_own_identity(service.peers());
    if (!kp) co_return yol::unexpected(std::move(kp).error());

    auto executor = co_await asio::this_coro::executor;
    // The caller's limit goes to the connect step alone; the wait for the answer has its own,
    // kConfirmLimit.
    auto connect = pp::connect_first(executor, peer.last_addrs, connect_limit);
    auto socket = co_await std::move(connect);
    if (!socket)
        co_return yol::unexpected(make_error(ErrorCode::Io, "could not reach any peer address: " + socket.error()));

    auto handshake = yol::noise::initiator_handshake(std::move(*socket), *kp, their);
    auto shaken = co_await std::move(handshake);
    if (!shaken) co_return yol::unexpected(error_of(shaken.error()));
    yol::noise::SecureChannel channel = std::move(*shaken);

    // Where this device listens, so the peer can reach it directly too.
    if (auto mine = own_listen_addrs(service); !mine.empty()) {
        const pp::YolMessage told = pp::ListenAddrs{std::move(mine)};
        auto tell = pp::send_message(channel, told);
        auto sent = co_await std::move(tell);
        if (!sent) co_return yol::unexpected(error_of(sent.error()));
    }
    // Only to a peer that told its own relays: one that knows no relays-v1 would end the
    // connection on it and the vault would not be handed over.
    if (peer.relays) {
        const pp::YolMessage relays = own_relays_message(service);
        auto tell = pp::send_message(channel, relays);
        auto sent = co_await std::move(tell);
        if (!sent) co_return yol::unexpected(error_of(sent.error()));
    }
    const pp::YolMessage transfer = pp::VaultTransfer{out.filename, out.vault, out.note, out.timestamp};
    auto send = pp::send_message(channel, transfer);
    auto sent = co_await std::move(send);
    if (!sent) co_return yol::unexpected(error_of(sent.error()));

    // Delivered only once the peer says the vault is stored; an older peer never does.
    auto watchdog = std::make_shared<yol::noise::SocketWatchdog>(executor, channel.socket().native_handle());
    // Armed only after the vault is sent, so the time spent sending does not count against the
    // peer's answer.
    watchdog->arm(kConfirmLimit, "timed out waiting for the peer's confirmation");
    auto recv = pp::recv_message(channel);
    auto answer = co_await std::move(recv);
    const char* fired = watchdog->fired();
    watchdog->disarm();
    // By now the vault has gone out, so this code means "unknown", not "not delivered": the peer
    // may hold it already. If the sender then uses a relay too, `already_whole` in the drain
    // recognises the copy.
    const auto not_confirmed = [](std::string why) {
        return yol::unexpected(make_error(ErrorCode::NotConfirmed, "not confirmed by the peer: " + why));
    };
    // When the watchdog fired, its text replaces the receive error. An answer that did arrive is
    // judged on its content even if the watchdog fired.
    if (!answer) co_return not_confirmed(fired ? std::string(fired) : answer.error().text());
    const auto* confirmed = std::get_if<pp::VaultReceived>(&*answer);
    if (!confirmed) co_return not_confirmed("got " + pp::display_message(*answer));
    // The sizes must match exactly: for a vault of 1000 bytes, an answer of 900 gives "not
    // confirmed by the peer: it stored 900 bytes of 1000".
    if (confirmed->size != out.vault.size())
        co_return not_confirmed("it stored " + std::to_string(confirmed->size) + " bytes of " +
                                std::to_string(out.vault.size()));
    // The vault is confirmed at this point, so an error while closing the sending side must not
    // turn the result into a failure.
    asio::error_code ignored;
    channel.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return yol::Result<void, yol::Error>{};
}

}  // namespace yol::delivery

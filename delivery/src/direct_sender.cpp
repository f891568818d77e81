#include "yol/delivery/direct_sender.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "yol/app/identity_access.hpp"
#include "yol/app/peer_keys.hpp"
#include "yol/delivery/peer_addrs.hpp"
#include "yol/delivery/service.hpp"
#include "yol/noise/channel.hpp"
#include "yol/noise/timeout.hpp"
#include "yol/pairing/message_io.hpp"
#include "yol/pairing/session.hpp"

namespace yol::delivery {

namespace pp = yol::pairing;
using asio::ip::tcp;

asio::awaitable<yol::Result<void, std::string>> send_direct(Service& service, const Outgoing& out,
                                                            std::chrono::milliseconds connect_limit) {
    auto found = service.peers().store.with([&](yol::stores::PeerStore& s) -> std::optional<yol::stores::StoredPeer> {
        if (const auto* p = s.find_peer(out.peer_id)) return *p;
        return std::nullopt;
    });
    if (!found) co_return yol::unexpected(std::move(found).error());
    if (!*found) co_return yol::unexpected("unknown peer: " + out.peer_id);
    const yol::stores::StoredPeer peer = std::move(**found);

    auto their_key = app::decode_peer_key(peer, "bad peer static_pk in store: ", app::KeyLengthText::WithLength);
    if (!their_key) co_return yol::unexpected(std::move(their_key).error());
    const yol::Key32 their = *their_key;

    auto kp = app::ensure_identity_and_save(service.peers());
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
    if (auto mine = own_listen_addrs(service); !mine.empty()) {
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

}  // namespace yol::delivery

/*
 * Handles the end of a pairing in both directions. An incoming notice marks the peer in the store
 * and raises one event through take_removal_now. For an outgoing one, removal_notice gathers key,
 * sealed payload, relays and addresses, and tell_removal sends them directly and by relay. The
 * notice has to be built while the peer is still in the store, because the lookup there supplies
 * all of it.
 */
#include "yol/delivery/peer_removal.hpp"

#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "yol/app/identity_access.hpp"
#include "yol/app/peer_keys.hpp"
#include "yol/base/encoding.hpp"
#include "yol/delivery/direct_sender.hpp"
#include "yol/delivery/events.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/delivery/service.hpp"
#include "yol/noise/channel.hpp"
#include "yol/pairing/message_io.hpp"
#include "yol/pairing/session.hpp"

namespace yol::delivery {

namespace pp = yol::pairing;

std::optional<std::pair<const char*, nlohmann::ordered_json>> take_removal(stores::PeerStore& peers, const std::string& id,
                                                                           const std::string& now_iso) {
    // Marking comes first: a true result means that the entry exists and is marked, and the
    // lookups below rely on both.
    if (!peers.mark_removed_by_peer(id, now_iso)) return std::nullopt;
    const auto* peer = peers.find_peer(id);
    return std::pair{kPeerRemovedEvent, nlohmann::ordered_json{{"peer_id", id}, {"peer_name", peer->name},
                                                               {"text", *removed_text(*peer)}}};
}

void take_removal_now(Service& service, const std::string& id) {
    std::optional<std::pair<const char*, nlohmann::ordered_json>> event;
    const std::string now = now_iso();
    auto changed = app::change_then_save(service.peers(), [&](stores::PeerStore& s) {
        event = take_removal(s, id, now);
        return event.has_value();
    });
    // Emitted after the store callback has ended and only if the change went through, so a failed
    // save raises no event.
    if (changed && event) service.emit(event->first, std::move(event->second));
}

std::optional<RemovalNotice> removal_notice(Service& service, const std::string& peer_id) {
    // Copies the peer out, so nothing below points into the store after the callback. The outer
    // result is the store access, the inner one the lookup.
    auto peer = service.peers().store.with([&](stores::PeerStore& s) -> std::optional<stores::StoredPeer> {
        if (const auto* p = s.find_peer(peer_id)) return *p;
        return std::nullopt;
    });
    if (!peer || !*peer) return std::nullopt;
    auto key = app::decode_peer_key(**peer, "", app::KeyLengthText::Not32);
    if (!key) return std::nullopt;
    // An unpair notice that arrives plain is dropped by classify_payload, hence the forced seal.
    auto wrap = wrap_for_peer(service.peers(), *key, SealChoice::Always);
    if (!wrap) return std::nullopt;
    RemovalNotice notice;
    notice.peer = *key;
    notice.sealed = wrap->wrap(unpair_payload(now_millis()));
    notice.told = told_relays(service.peers(), *key);
    // Only a peer that told its relays is sent the newer peer messages.
    if ((*peer)->relays) notice.addrs = (*peer)->last_addrs;
    return notice;
}

namespace {

// One connection carrying one unpair-v1; whether it was handed over.
asio::awaitable<bool> tell_directly(Service& service, const RemovalNotice& notice) {
    auto own = app::stored_key_pair(service.peers());
    if (!own || !*own) co_return false;
    auto executor = co_await asio::this_coro::executor;
    auto connect = pp::connect_first(executor, notice.addrs, kDirectConnectLimit);
    auto socket = co_await std::move(connect);
    if (!socket) co_return false;
    auto handshake = noise::initiator_handshake(std::move(*socket), **own, notice.peer);
    auto shaken = co_await std::move(handshake);
    if (!shaken) co_return false;
    noise::SecureChannel channel = std::move(*shaken);
    const pp::YolMessage unpair = pp::Unpair{};
    auto send = pp::send_message(channel, unpair);
    auto sent = co_await std::move(send);
    asio::error_code ignored;
    // Closes only the sending half once the message is written. An error here changes nothing, as
    // the result depends on the send alone.
    channel.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return sent.has_value();
}

}  // namespace

// The notice is taken by value so that its addresses and sealed bytes live across the suspensions.
// Without relays only the direct way is tried, and neither outcome is reported.
asio::awaitable<void> tell_removal(Service& service, std::optional<HomeRelays> relays, RemovalNotice notice) {
    // Both ways even when the first worked: the peer takes the second as no news.
    if (!notice.addrs.empty()) {
        auto direct = tell_directly(service, notice);
        (void)co_await std::move(direct);
    }
    if (!relays) co_return;
    const Key32 to = notice.peer;
    const std::vector<std::string> payload{std::string(notice.sealed.begin(), notice.sealed.end())};
    // The relays saved in the notice go first, because the peer may have left the store by now;
    // relays_for_peer would then find no told list and use the left and own relays instead.
    auto sending = send_with_failover(service, notice.told ? *notice.told : relays_for_peer(service, relays->own, to), relays->open, "relay deliver: ",
                                      [&](relay::RelayClient& client) { return deliver_all(client, to, payload); });
    (void)co_await std::move(sending);
}

}  // namespace yol::delivery

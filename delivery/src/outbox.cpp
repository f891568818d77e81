/*
 * Sends a vault to a paired peer, directly if that works and otherwise through a relay, then
 * records it as sent. deliver drives this: it settles the target, tries the direct way, and moves
 * on to send_by_relay unless the failure is one a relay would share. The record is written after
 * the vault has left, so an error from that step does not mean the send failed.
 */
#include "yol/delivery/outbox.hpp"

#include <sodium.h>

#include <optional>
#include <utility>
#include <vector>

#include "yol/app/inbox_state.hpp"
#include "yol/app/peer_keys.hpp"
#include "yol/base/encoding.hpp"
#include "yol/delivery/direct_sender.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/delivery/service.hpp"

namespace yol::delivery {

namespace {

namespace rl = yol::relay;

// Failures of the direct way, once the peer is known, that the relay would meet too.
bool gives_up_on_relay(yol::ErrorCode code) {
    // Any other code, such as a failed connection, lets deliver go on to the relay.
    return code == yol::ErrorCode::TooLarge || code == yol::ErrorCode::BrokenLock;
}

}  // namespace

asio::awaitable<yol::Result<RelaySent, std::string>> send_by_relay(Service& service, const Outgoing& out,
                                                                   GetHomeRelays home_relays) {
    auto recipient = app::paired_peer_key(service.peers(), out.peer_id, app::KeyLengthText::WithLength);
    if (!recipient) co_return yol::unexpected(std::move(recipient).error());
    auto wrap = wrap_for_peer(service.peers(), *recipient);
    if (!wrap) co_return yol::unexpected(std::move(wrap).error().text);

    // Asked for after the peer's key and wrapper are settled, so an unusable peer fails before any
    // relay is looked up.
    auto relays = home_relays();
    if (!relays) co_return yol::unexpected(std::move(relays).error());

    // One record when it fits one envelope; otherwise pieces the receiver joins. One transfer
    // id for every relay tried: pieces that reached two relays still join into one vault.
    std::vector<std::string> payloads;
    // Building the payloads can fail by result or by exception; both become an "envelope encode"
    // error, so neither escapes the coroutine as a throw.
    try {
        std::uint8_t transfer[16];
        randombytes_buf(transfer, sizeof transfer);
        auto made = vault_payloads(out.filename, out.note, out.timestamp, out.vault, yol::hex_encode(transfer),
                                   wrap->room());
        if (!made) co_return yol::unexpected("envelope encode: " + made.error());
        payloads = std::move(*made);
    } catch (const std::exception& e) {
        co_return yol::unexpected(std::string("envelope encode: ") + e.what());
    }

    // The lambda below captures this, the key and the payloads by reference. They live in the
    // coroutine frame, so they must stay declared here until the send has been awaited.
    rl::EnvelopeId last{};
    // Sealed once: every relay tried carries the same bytes.
    for (auto& payload : payloads) {
        // The sealed bytes overwrite the plain payload in place, so the plain text is no longer in
        // the list that deliver_all gets. The loop has to finish before sending starts.
        const auto sealed = wrap->wrap(payload);
        payload.assign(sealed.begin(), sealed.end());
    }
    const yol::Key32 to = *recipient;
    auto sending = send_with_failover(service, relays_for_peer(service, relays->own, to), relays->open,
                                      "relay deliver: ",
                                      [&](rl::RelayClient& client) { return deliver_all(client, to, payloads, &last); });
    auto took = co_await std::move(sending);
    if (!took) co_return yol::unexpected(std::move(took).error());
    co_return RelaySent{yol::hex_encode(last), std::move(*took)};
}

yol::Result<std::string, std::string> record_sent(Service& service, const Outgoing& out, yol::stores::SentWay way,
                                                  std::optional<std::string> relay) {
    using yol::stores::SentState;
    auto kept = app::with_sent(service.inbox(), [&](yol::stores::SentStore& s) -> yol::Result<std::string, std::string> {
        // A direct send is recorded as Delivered at once, while a relayed one starts as Waiting,
        // since the relay has it but the peer may not.
        const std::string id = s.add({{}, out.peer_id, out.filename, out.vault.size(), out.timestamp, way,
                                      way == yol::stores::SentWay::Direct ? SentState::Delivered : SentState::Waiting, 0, relay})
                                   .id;
        if (auto saved = s.save(); !saved) return yol::unexpected(std::move(saved).error());
        return id;
    });
    // The vault has left all the same: said so, as a missing record would hide it from the list.
    auto failed = [](std::string why) {
        return yol::unexpected("sent, but the record of sent vaults could not be saved: " + std::move(why));
    };
    // The result has two layers: the outer one fails when the store could not be used, the inner
    // one when saving failed. Both get the same prefix.
    if (!kept) return failed(std::move(kept).error());
    if (!*kept) return failed(std::move(*kept).error());
    return std::move(**kept);
}

// The service and the outgoing vault are held by reference across suspensions, so the caller must
// keep both alive until this finishes.
asio::awaitable<yol::Result<Delivered, std::string>> deliver(Service& service, const Outgoing& out,
                                                             GetHomeRelays home_relays) {
    Delivered done;
    {
        // A peer that is not paired, or whose stored key is bad, is not the relay's to fix.
        auto target = direct_target(service, out.peer_id);
        if (!target) co_return yol::unexpected(std::move(target).error().text);
        auto direct = send_direct_to(service, *target, out, kDirectConnectLimit);
        auto sent = co_await std::move(direct);
        if (sent) {
            auto kept = record_sent(service, out, yol::stores::SentWay::Direct);
            // Returns instead of falling through to the relay: the peer already has the vault, and
            // a second send would deliver it twice.
            if (!kept) co_return yol::unexpected(std::move(kept).error());
            done.sent_id = std::move(*kept);
            co_return done;
        }
        if (gives_up_on_relay(sent.error().code)) co_return yol::unexpected(std::move(sent).error().text);
        // Kept in the result even when the relay succeeds, so the caller can still tell why the
        // direct way failed.
        done.direct_error = std::move(sent).error().text;
    }
    auto relay = send_by_relay(service, out, std::move(home_relays));
    auto sent = co_await std::move(relay);
    if (!sent) co_return yol::unexpected(std::move(sent).error());
    // The direct path returns with the default way of Delivered; it is set here for the relay.
    done.way = yol::stores::SentWay::Relay;
    done.envelope_id = std::move(sent->envelope_id);
    done.relay = rl::where(sent->relay);
    auto kept = record_sent(service, out, yol::stores::SentWay::Relay, done.relay);
    if (!kept) co_return yol::unexpected(std::move(kept).error());
    done.sent_id = std::move(*kept);
    co_return done;
}

}  // namespace yol::delivery

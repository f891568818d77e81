/*
 * Decodes and checks one relay request, turns it into a refusal or a piece of store work, then
 * runs that work and builds the reply. prepare_request touches no store, so its result can be kept
 * and run later by run_store_work, or answered through deliver_reply once a delivery is stored.
 * handle_request chains both halves for a single request. Store errors become refusals in
 * store_refusal, and the size helpers measure the real encoder so that a fetch reply stays within
 * kMaxReplyBytes.
 */
#include "yol/relay/server/request_handler.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <type_traits>

#include "yol/base/version.hpp"
#include "yol/relay/server/log_text.hpp"

namespace yol::relay::server {

namespace {

// CBOR puts lengths below 24 in the first byte; longer ones follow it in 1, 2, 4 or 8 bytes. So 23
// takes 1 byte, 24 takes 2, 256 takes 3 and 65536 takes 5.
std::size_t cbor_head_len(std::size_t n) {
    if (n < 24) return 1;
    if (n <= 0xFF) return 2;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFFFFull) return 5;
    return 9;
}

// Encoded size of one WireEnvelope with this body length (time at its widest).
std::size_t wire_envelope_size(std::size_t body_len) {
    // Measured once by encoding a result with one bodiless envelope and one with none. The array
    // head is one byte in both, so the difference is the envelope alone.
    static const std::size_t empty = [] {
        FetchResult probe;
        probe.envelopes.push_back(WireEnvelope{Bytes(kEnvelopeIdLen), Bytes(kDeviceKeyLen), {}, UINT64_MAX});
        return encode_relay_message(probe).size() - encode_relay_message(FetchResult{}).size();
    }();
    // The probe's empty body had a one-byte head, which the real head replaces: a 300-byte body
    // gives empty - 1 + 3 + 300.
    return empty - 1 + cbor_head_len(body_len) + body_len;
}

// Encoded size of a FetchResult whose array holds `count` envelopes, without the envelopes.
std::size_t fetch_result_frame_size(std::size_t count) {
    static const std::size_t empty = encode_relay_message(FetchResult{{}, true}).size();
    // Swaps the empty array's one-byte head for the one that fits the count: 23 envelopes need 1
    // byte, 24 need 2.
    return empty - 1 + cbor_head_len(count);
}

HandlerOutcome store_refusal(const StoreError& e) {
    switch (e.kind) {
        // For these three limits the store's detail also goes into the reply, so it must be text a
        // client may read.
        case StoreError::Kind::MailboxFull: return refuse(ErrorCode::MailboxFull, e.detail);
        case StoreError::Kind::SenderShareFull: return refuse(ErrorCode::SenderShareFull, e.detail);
        case StoreError::Kind::SourceFull: return refuse(ErrorCode::QuotaFull, e.detail);
        case StoreError::Kind::StorageFull: {
            // The reply is complete once refuse returns, so what is appended to the refusal
            // afterwards does not reach the client.
            auto out = refuse(ErrorCode::RelayFull, "relay storage is full");
            out.refusal += " (" + e.detail + ")";  // the store's reason stays in the log
            return out;
        }
        case StoreError::Kind::Internal: break;
    }
    auto out = refuse(ErrorCode::Internal, "storage failure");
    out.refusal = "internal: " + e.detail;  // details stay in the log
    return out;
}

// Byte strings that must each be exactly N bytes, as fixed arrays; the refusal names the first
// that is not.
template <std::size_t N>
std::optional<HandlerOutcome> fixed_size(const std::vector<Bytes>& raws, std::vector<std::array<std::uint8_t, N>>& out,
                                         const char* what) {
    out.reserve(raws.size());
    for (const auto& raw : raws) {
        // Must come before the copy, which would run past the fixed array on a longer string. An
        // empty list passes.
        if (raw.size() != N)
            return refuse(ErrorCode::BadRequest, std::string(what) + " must be " + std::to_string(N) + " bytes (got " +
                                                     std::to_string(raw.size()) + ")");
        auto& value = out.emplace_back();
        std::copy(raw.begin(), raw.end(), value.begin());
    }
    return std::nullopt;
}

WireEnvelope to_wire(StoredEnvelope&& e) {
    WireEnvelope w;
    w.id.assign(e.id.begin(), e.id.end());
    w.from.assign(e.from.begin(), e.from.end());
    // Moves the body out, so a caller that needs its size has to read it before this call.
    w.envelope = std::move(e.envelope);
    w.created_at = e.created_at;
    return w;
}

}  // namespace

HandlerOutcome refuse(ErrorCode code, std::string msg) {
    HandlerOutcome out;
    const std::string_view text = error_code_text(code);
    // The message is copied here and moved into the reply below; swapping the two would leave the
    // refusal text without it.
    out.refusal = std::string(text) + ": " + msg;
    out.code = code;
    out.reply = Error{std::string(text), std::move(msg)};
    return out;
}

// Largest body that fits a reply on its own. A fetch stops at the first envelope that does not
// fit, so a larger one would hold back those queued behind it.
std::size_t max_fetchable_envelope() {
    static const std::size_t largest = [] {
        const std::size_t frame = fetch_result_frame_size(1);
        // Starts from a bound that ignores the envelope's own overhead and steps down until the
        // whole reply fits; the static keeps this to one search.
        std::size_t n = kMaxReplyBytes - frame;
        while (n > 0 && frame + wire_envelope_size(n) > kMaxReplyBytes) --n;
        return n;
    }();
    return largest;
}

PreparedRequest prepare_request(const Key32& caller, std::span<const std::uint8_t> request,
                                const HandlerLimits& limits, std::uint64_t now_ms) {
    auto decoded = decode_relay_message(request);
    // The decoder may quote the request (an unknown "type"): keep the reply small and plain.
    if (!decoded) return refuse(ErrorCode::BadRequest, "decode: " + escape_for_log(decoded.error(), kMaxQuotedBytes));
    RelayMessage& message = decoded.value();

    if (auto* d = std::get_if<Deliver>(&message)) {
        if (d->to.size() != kDeviceKeyLen)
            return refuse(ErrorCode::BadRequest,
                          "recipient key must be 32 bytes (got " + std::to_string(d->to.size()) + ")");
        // The configured limit can only lower the bound, because an envelope must also be
        // fetchable later.
        const std::size_t max = std::min(limits.max_envelope_bytes, max_fetchable_envelope());
        if (d->envelope.size() > max) {
            char text[96];
            std::snprintf(text, sizeof text, "envelope too large: %zu bytes (max %zu)", d->envelope.size(), max);
            return refuse(ErrorCode::TooLarge, text);
        }
        Delivery delivery;
        // The sender is the caller's key, not something read from the request, so a client cannot
        // name another sender.
        delivery.from = caller;
        std::copy(d->to.begin(), d->to.end(), delivery.to.begin());
        delivery.envelope = std::move(d->envelope);
        delivery.now_ms = now_ms;
        return delivery;
    }

    // A client may ask for fewer than the configured maximum but not more: 500 against a maximum
    // of 100 becomes 100.
    if (auto* f = std::get_if<Fetch>(&message)) return FetchWork{caller, std::min(f->limit, limits.max_fetch), now_ms};

    if (auto* l = std::get_if<AcceptSenders>(&message)) {
        // The decoder already refused a list longer than kMaxAcceptedSenders.
        SendersWork work{caller, {}, now_ms, {}};
        if (auto refused = fixed_size(l->senders, work.senders, "sender key")) return std::move(*refused);
        return work;
    }

    if (auto* a = std::get_if<Ack>(&message)) {
        AckWork work{caller, {}, now_ms};
        // One id of the wrong length refuses the whole request before anything is deleted.
        if (auto refused = fixed_size(a->ids, work.ids, "envelope id")) return std::move(*refused);
        return work;
    }

    if (std::holds_alternative<LinkAttach>(message)) return AttachWork{caller};

    // LinkTunnel among them: a link only ever carries rings from the relay.
    return refuse(ErrorCode::Unsupported, "unsupported request: " + std::string(variant_name(message)));
}

HandlerOutcome attach_reply() {
    HandlerOutcome out;
    out.reply = LinkAttachAck{std::string(yol::kAppVersion), static_cast<std::uint32_t>(kEnvelopeIdLen)};
    return out;
}

HandlerOutcome deliver_reply(const DeliverOutcome& stored) {
    if (!stored) return store_refusal(stored.error());
    HandlerOutcome out;
    out.reply = DeliverResult{Bytes(stored->id.begin(), stored->id.end())};
    return out;
}

namespace {

// The owner's first request the relay learns of: its mailbox stops being unclaimed.
std::optional<HandlerOutcome> noted(MailboxStore& store, const Key32& owner, bool note, std::uint64_t now_ms) {
    // An empty result means carry on. A failed write becomes the refusal, and the fetch or ack
    // behind it does not run.
    if (!note) return std::nullopt;
    auto done = store.note_owner(owner, now_ms);
    if (!done) return store_refusal(done.error());
    return std::nullopt;
}

}  // namespace

HandlerOutcome run_store_work(MailboxStore& store, const FetchWork& work) {
    if (auto refused = noted(store, work.caller, work.note_owner, work.now_ms)) return std::move(*refused);
    // Envelopes in order while the reply still fits one transport message; the store loads
    // no body beyond that.
    const FetchFit fit = [](std::span<const std::size_t> sizes) {
        std::size_t body = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            body += wire_envelope_size(sizes[i]);
            // Returns how many leading envelopes fit. If the second of three is too big the answer
            // is 1, and the third is not tried, which keeps arrival order.
            if (fetch_result_frame_size(i + 1) + body > kMaxReplyBytes) return i;
        }
        return sizes.size();
    };
    auto page = store.fetch(work.caller, work.limit, work.now_ms, fit);
    if (!page) return store_refusal(page.error());
    FetchResult result;
    result.has_more = page->has_more;
    std::size_t body = 0;
    for (auto& e : page->envelopes) {
        // A store that ignored the fit still never makes an oversized reply.
        const std::size_t next = body + wire_envelope_size(e.envelope.size());
        if (fetch_result_frame_size(result.envelopes.size() + 1) + next > kMaxReplyBytes) {
            // The envelopes left out are still in the store, since a fetch deletes nothing, so the
            // client is told to ask again.
            result.has_more = true;
            break;
        }
        body = next;
        result.envelopes.push_back(to_wire(std::move(e)));
    }
    HandlerOutcome out;
    out.reply = std::move(result);
    return out;
}

HandlerOutcome run_store_work(MailboxStore& store, const AckWork& work) {
    if (auto refused = noted(store, work.caller, work.note_owner, work.now_ms)) return std::move(*refused);
    // SqliteMailboxStore counts rows really deleted: a repeated id, or one from another mailbox,
    // adds nothing to the reply's number.
    auto deleted = store.ack(work.caller, work.ids);
    if (!deleted) return store_refusal(deleted.error());
    HandlerOutcome out;
    out.reply = AckResult{*deleted};
    return out;
}

HandlerOutcome run_store_work(MailboxStore& store, const SendersWork& work) {
    // No separate owner note is needed, as SqliteMailboxStore writes the owner's row together with
    // the list. The number returned counts a repeated key once.
    auto listed = store.set_senders(work.caller, work.senders, work.now_ms, work.source);
    if (!listed) return store_refusal(listed.error());
    HandlerOutcome out;
    out.reply = AcceptSendersResult{*listed};
    return out;
}

HandlerOutcome handle_request(MailboxStore& store, const Key32& caller, std::span<const std::uint8_t> request,
                              const HandlerLimits& limits, std::uint64_t now_ms) {
    PreparedRequest prepared = prepare_request(caller, request, limits, now_ms);
    return std::visit(
        [&](auto& work) -> HandlerOutcome {
            using T = std::decay_t<decltype(work)>;
            if constexpr (std::is_same_v<T, HandlerOutcome>) {
                return std::move(work);
            } else if constexpr (std::is_same_v<T, AttachWork>) {
                return attach_reply();
            } else if constexpr (std::is_same_v<T, Delivery>) {
                return deliver_reply(store.deliver(work.from, work.to, work.envelope, work.now_ms));
            } else {
                // Overload resolution picks the function for the remaining kinds of work; a new
                // kind without an overload fails to compile here.
                return run_store_work(store, work);
            }
        },
        prepared);
}

}  // namespace yol::relay::server

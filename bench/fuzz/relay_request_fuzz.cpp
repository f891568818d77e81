// libFuzzer target: the relay's request handling behind the secure channel, on a real SQLite
// store in memory. The first input byte picks the caller (three keys, so fetch and ack meet
// other mailboxes, and lists of senders name each other) and the source network of its
// deposits and lists (two, each with a small quota); the rest is the request. The mailbox policy's limits
// are small so that lists, strangers' parts, unclaimed mailboxes and quotas are all reached.
// Every reply must be a reply variant that fits one transport message, and an Error must carry
// a code from the table and printable text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>

#include "yol/relay/server/request_handler.hpp"
#include "yol/relay/server/sqlite_store.hpp"

using namespace yol::relay;
using namespace yol::relay::server;

namespace {

MailboxStore& store() {
    static std::unique_ptr<SqliteMailboxStore> s = [] {
        MailboxLimits limits;
        limits.max_envelopes = 20;  // keeps the in-memory database small over millions of runs
        limits.max_bytes = 256 * 1024;
        limits.max_total_bytes = 2 * 1024 * 1024;
        limits.stranger_share_percent = 20;
        limits.unclaimed_share_percent = 10;
        limits.unclaimed_total_percent = 10;
        limits.max_source_bytes = 512 * 1024;
        auto opened = SqliteMailboxStore::open(":memory:", limits);
        if (!opened) std::abort();
        return std::move(opened).value();
    }();
    return *s;
}

bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Key32 caller{};
    caller.fill(static_cast<std::uint8_t>(0xA0 + data[0] % 3));
    HandlerLimits limits;
    limits.max_fetch = 50;
    const std::uint64_t now = 1'700'000'000'000 + data[0];
    PreparedRequest prepared = prepare_request(caller, std::span<const std::uint8_t>(data + 1, size - 1), limits, now);
    // Deposits and lists of senders both count against their network's quota.
    const Bytes source = (data[0] & 0x80) ? Bytes{static_cast<std::uint8_t>(data[0] & 0x01)} : Bytes{};
    if (auto* d = std::get_if<Delivery>(&prepared)) d->source = source;
    if (auto* l = std::get_if<SendersWork>(&prepared)) l->source = source;
    HandlerOutcome out = std::visit(
        [&](auto& work) -> HandlerOutcome {
            using T = std::decay_t<decltype(work)>;
            if constexpr (std::is_same_v<T, HandlerOutcome>)
                return std::move(work);
            else if constexpr (std::is_same_v<T, AttachWork>)
                return attach_reply();
            else if constexpr (std::is_same_v<T, Delivery>)
                return deliver_reply(store().deliver_batch(std::span<const Delivery>(&work, 1)).at(0));
            else
                return run_store_work(store(), work);
        },
        prepared);

    if (encode_relay_message(out.reply).size() > kMaxReplyBytes) std::abort();
    if (const auto* e = std::get_if<Error>(&out.reply)) {
        bool known = false;
        for (ErrorCode c : kAllErrorCodes) known = known || error_code_text(c) == e->code;
        if (!known || out.refusal.empty() || !printable(e->msg)) std::abort();
        return 0;
    }
    if (!out.refusal.empty()) std::abort();
    const bool reply_variant = std::holds_alternative<DeliverResult>(out.reply) ||
                               std::holds_alternative<FetchResult>(out.reply) ||
                               std::holds_alternative<AckResult>(out.reply) ||
                               std::holds_alternative<AcceptSendersResult>(out.reply) ||
                               std::holds_alternative<LinkAttachAck>(out.reply);
    if (!reply_variant) std::abort();
    if (const auto* f = std::get_if<FetchResult>(&out.reply); f && f->envelopes.size() > limits.max_fetch) std::abort();
    if (const auto* l = std::get_if<AcceptSendersResult>(&out.reply); l && l->count > kMaxAcceptedSenders) std::abort();
    if (const auto* a = std::get_if<LinkAttachAck>(&out.reply); a && a->max_payload_bytes != kEnvelopeIdLen) std::abort();
    return 0;
}

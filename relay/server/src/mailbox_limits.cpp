/*
 * Decides whether a new envelope fits the limits, how long it lives and how many waiting envelopes
 * go into one page. The refusal functions take current usage plus the new envelope's size and
 * return nothing when it fits. envelope_kind sorts the envelope by its mailbox's owner, and that
 * kind selects the limits and the expiry. Nothing here keeps state, so an answer is only as
 * current as the numbers passed in.
 */
#include <algorithm>
#include <cstdio>

#include "yol/relay/server/mailbox_store.hpp"

namespace yol::relay::server {

namespace {

using ull = unsigned long long;

// Each format must hold exactly two %llu, matching the two arguments. Longer text is cut at 159
// characters.
StoreError refusal(StoreError::Kind kind, const char* format, ull a, ull b) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return StoreError{kind, text};
}

}  // namespace

std::optional<StoreError> mailbox_refusal(const MailboxLimits& limits, std::uint64_t count, std::uint64_t bytes,
                                          std::size_t size) {
    // The count excludes the new envelope, while the byte check includes it. With maxima of 100
    // envelopes and 1000 bytes, 99 held passes and 100 is refused; 900 bytes plus 100 passes, plus
    // 101 is refused.
    if (count >= limits.max_envelopes)
        return refusal(StoreError::Kind::MailboxFull, "mailbox holds %llu envelopes (max %llu)", count,
                       limits.max_envelopes);
    if (bytes + size > limits.max_bytes)
        return refusal(StoreError::Kind::MailboxFull, "mailbox would hold %llu bytes (max %llu)", bytes + size,
                       limits.max_bytes);
    return std::nullopt;
}

std::optional<StoreError> sender_share_refusal(const MailboxLimits& limits, std::uint64_t count, std::uint64_t bytes,
                                               std::size_t size) {
    if (count >= limits.sender_max_envelopes())
        return refusal(StoreError::Kind::SenderShareFull, "this sender has %llu envelopes waiting here (max %llu)",
                       count, limits.sender_max_envelopes());
    if (bytes + size > limits.sender_max_bytes())
        return refusal(StoreError::Kind::SenderShareFull, "this sender would have %llu bytes waiting here (max %llu)",
                       bytes + size, limits.sender_max_bytes());
    return std::nullopt;
}

std::optional<StoreError> total_refusal(const MailboxLimits& limits, std::uint64_t total, std::size_t size) {
    // The relay's own usage is no business of an anonymous client: no numbers.
    if (total + size > limits.max_total_bytes) return StoreError{StoreError::Kind::StorageFull, "relay storage is full"};
    return std::nullopt;
}

std::optional<StoreError> stranger_refusal(const MailboxLimits& limits, std::uint64_t count, std::uint64_t bytes,
                                           std::size_t size) {
    // Usage is that of all unlisted senders together, so they share one allowance.
    if (count >= limits.stranger_max_envelopes())
        return refusal(StoreError::Kind::SenderShareFull,
                       "senders this mailbox does not list hold %llu envelopes here (max %llu)", count,
                       limits.stranger_max_envelopes());
    if (bytes + size > limits.stranger_max_bytes())
        return refusal(StoreError::Kind::SenderShareFull,
                       "senders this mailbox does not list would hold %llu bytes here (max %llu)", bytes + size,
                       limits.stranger_max_bytes());
    return std::nullopt;
}

std::optional<StoreError> unclaimed_refusal(const MailboxLimits& limits, std::uint64_t unclaimed, std::size_t size) {
    if (unclaimed + size > limits.unclaimed_max_total())
        return StoreError{StoreError::Kind::StorageFull, "relay storage for mailboxes never opened is full"};
    return std::nullopt;
}

std::optional<StoreError> source_refusal(const MailboxLimits& limits, std::uint64_t held, std::size_t size) {
    if (held + size > limits.max_source_bytes)
        return refusal(StoreError::Kind::SourceFull, "this network would have %llu bytes waiting (max %llu)",
                       held + size, limits.max_source_bytes);
    return std::nullopt;
}

EnvelopeKind envelope_kind(const OwnerState& owner) {
    // An unknown owner is tested first, whatever the list flags say. A known owner without a list
    // gets Plain for every sender.
    if (!owner.known) return EnvelopeKind::Unclaimed;
    if (owner.listed && !owner.sender_listed) return EnvelopeKind::Stranger;
    return EnvelopeKind::Plain;
}

MailboxLimits limits_for(const MailboxLimits& limits, EnvelopeKind kind) {
    if (kind != EnvelopeKind::Unclaimed) return limits;
    MailboxLimits small = limits;
    small.max_envelopes = MailboxLimits::percent_of(limits.max_envelopes, limits.unclaimed_share_percent);
    small.max_bytes = MailboxLimits::percent_of(limits.max_bytes, limits.unclaimed_share_percent);
    // The shorter lifetime wins, so an unclaimed mailbox never keeps mail longer than a claimed
    // one: 30 and 7 days give 7, 3 and 7 give 3.
    small.lifetime = std::min(limits.lifetime, limits.unclaimed_lifetime);
    return small;
}

std::uint64_t expiry_of(const MailboxLimits& limits, EnvelopeKind kind, std::uint64_t now_ms) {
    const auto lifetime = static_cast<std::uint64_t>(limits_for(limits, kind).lifetime.count());
    // An unsigned sum smaller than now_ms has wrapped. Capping it keeps a huge lifetime from
    // turning into an expiry in the past.
    return now_ms + lifetime < now_ms ? UINT64_MAX : now_ms + lifetime;
}

// The second value tells whether envelopes remain after this page. Five sizes with limit 3 and a
// fit of 2 give {2, true}; five with limit 10 and no fit function give {5, false}.
PagePlan plan_page(std::span<const std::size_t> sizes, std::uint32_t limit, const FetchFit& fit) {
    const std::size_t waiting = std::min<std::size_t>(sizes.size(), limit);
    std::size_t take = waiting;
    if (fit) take = std::min(take, fit(sizes.first(waiting)));
    return {take, sizes.size() > take};
}

}  // namespace yol::relay::server

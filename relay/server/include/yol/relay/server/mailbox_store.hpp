// Where the relay keeps envelopes: one mailbox per recipient key. The interface knows no
// sockets and no wire format, so another database can back several relay instances.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/relay/wire.hpp"

namespace yol::relay::server {

using Key32 = yol::Key32;
using EnvelopeId = std::array<std::uint8_t, kEnvelopeIdLen>;

struct StoredEnvelope {
    EnvelopeId id{};
    Key32 from{};
    Bytes envelope;
    std::uint64_t created_at = 0;  // ms since the Unix epoch
};

struct FetchPage {
    std::vector<StoredEnvelope> envelopes;  // oldest first
    bool has_more = false;
};

struct StoreError {
    // StorageFull: the relay-wide cap, or the disk itself is full.
    // SourceFull: the source network's stored-bytes quota.
    enum class Kind { MailboxFull, SenderShareFull, StorageFull, SourceFull, Internal };
    Kind kind;
    std::string detail;  // shown to the client and logged; never holds envelope bytes
    // The transaction lost a conflict with another one: the same request may go through again.
    bool retry = false;
};

// Storage limits, enforced by deliver in the same transaction as the insert, so they hold
// however many relay processes share the database.
struct MailboxLimits {
    std::uint64_t max_envelopes = 1000;
    std::uint64_t max_bytes = 64ull * 1024 * 1024;
    std::chrono::milliseconds lifetime = std::chrono::hours(24 * 7);
    // One sender's part of a mailbox's count and byte limits, in percent (100: no own limit).
    std::uint32_t sender_share_percent = 50;
    // Bytes of envelopes in the whole store, until acknowledged or purged (expired ones too).
    std::uint64_t max_total_bytes = 2ull * 1024 * 1024 * 1024;
    // A mailbox whose owner listed its senders: all other senders together hold at most this
    // part of its count and byte limits.
    std::uint32_t stranger_share_percent = 10;
    // A mailbox whose owner never connected (its key may be made up): envelopes to it live this
    // long, it gets this part of the mailbox limits, and all such envelopes together at most
    // unclaimed_total_percent of max_total_bytes.
    std::chrono::milliseconds unclaimed_lifetime = std::chrono::hours(24);
    std::uint32_t unclaimed_share_percent = 25;
    std::uint32_t unclaimed_total_percent = 25;
    // Bytes stored from one source network (the server's source key), until acknowledged or purged.
    std::uint64_t max_source_bytes = 256ull * 1024 * 1024;
    // An owner not seen for this long is forgotten, with its list of senders.
    std::chrono::milliseconds owner_memory = std::chrono::hours(24 * 30);

    std::uint64_t sender_max_envelopes() const {
        return sender_share_percent >= 100 ? max_envelopes : std::max<std::uint64_t>(1, max_envelopes * sender_share_percent / 100);
    }
    std::uint64_t sender_max_bytes() const {
        return sender_share_percent >= 100 ? max_bytes : max_bytes / 100 * sender_share_percent;
    }
    std::uint64_t stranger_max_envelopes() const { return percent_of(max_envelopes, stranger_share_percent); }
    std::uint64_t stranger_max_bytes() const { return percent_of(max_bytes, stranger_share_percent); }
    std::uint64_t unclaimed_max_total() const { return percent_of(max_total_bytes, unclaimed_total_percent); }

    static std::uint64_t percent_of(std::uint64_t v, std::uint32_t percent) {
        if (percent >= 100) return v;
        return v >= UINT64_MAX / 100 ? v / 100 * percent : std::max<std::uint64_t>(1, v * percent / 100);
    }
};

// How a mailbox takes a deposit, from what the relay knows of its owner. Each stored envelope
// keeps its kind, so the counters of strangers and of unclaimed mailboxes can be kept exact.
enum class EnvelopeKind : int {
    Plain = 0,      // an owner that connected, without a list, or a sender on its list
    Stranger = 1,   // a sender not on the owner's list
    Unclaimed = 2,  // an owner that never connected
};

struct OwnerState {
    bool known = false;          // the owner has connected (fetched, acknowledged or listed)
    bool listed = false;         // the owner keeps a list of senders
    bool sender_listed = false;  // this deposit's sender is on it
};

EnvelopeKind envelope_kind(const OwnerState& owner);
// The mailbox limits and lifetime that apply to a deposit of this kind.
MailboxLimits limits_for(const MailboxLimits& limits, EnvelopeKind kind);
std::uint64_t expiry_of(const MailboxLimits& limits, EnvelopeKind kind, std::uint64_t now_ms);

// The refusals of the limits, with the numbers that explain them; nullopt when the envelope
// of `size` bytes fits. Usage counts what is stored and not expired; `total` all stored bytes.
std::optional<StoreError> mailbox_refusal(const MailboxLimits& limits, std::uint64_t count, std::uint64_t bytes,
                                          std::size_t size);
std::optional<StoreError> sender_share_refusal(const MailboxLimits& limits, std::uint64_t count, std::uint64_t bytes,
                                               std::size_t size);
std::optional<StoreError> total_refusal(const MailboxLimits& limits, std::uint64_t total, std::size_t size);
// All strangers' envelopes in a listed mailbox; all envelopes to unclaimed mailboxes; all bytes
// from one source network.
std::optional<StoreError> stranger_refusal(const MailboxLimits& limits, std::uint64_t count, std::uint64_t bytes,
                                           std::size_t size);
std::optional<StoreError> unclaimed_refusal(const MailboxLimits& limits, std::uint64_t unclaimed, std::size_t size);
std::optional<StoreError> source_refusal(const MailboxLimits& limits, std::uint64_t held, std::size_t size);

// What an owner's list of senders counts against its source network's quota: the keys it holds.
constexpr std::uint64_t sender_list_bytes(std::uint64_t listed) { return listed * kDeviceKeyLen; }

// Given the sizes of the oldest waiting envelopes in order, how many of them one reply carries.
using FetchFit = std::function<std::size_t(std::span<const std::size_t> sizes)>;

// A store read the sizes of up to `limit + 1` waiting envelopes, oldest first: how many of them
// one page takes, and whether more wait after it.
struct PagePlan {
    std::size_t take = 0;
    bool has_more = false;
};
PagePlan plan_page(std::span<const std::size_t> sizes, std::uint32_t limit, const FetchFit& fit);

// One deposit waiting to be stored.
struct Delivery {
    Key32 from{};
    Key32 to{};
    Bytes envelope;
    std::uint64_t now_ms = 0;
    // The sender's network as the server names it (empty: counted against no source quota).
    Bytes source;
};

using DeliverOutcome = yol::Result<StoredEnvelope, StoreError>;

// All calls are safe from several threads. `now_ms` is passed in so expiry is testable;
// an envelope whose lifetime has run out is invisible to fetch and to the limits even
// before purge_expired removes it.
class MailboxStore {
public:
    virtual ~MailboxStore() = default;

    // Stores the envelope under a fresh random id; returns only once it is durably committed.
    virtual yol::Result<StoredEnvelope, StoreError> deliver(const Key32& from, const Key32& to,
                                                                     std::span<const std::uint8_t> envelope,
                                                                     std::uint64_t now_ms) = 0;
    // Stores several deposits; one outcome per delivery, in order. Each is judged against its
    // mailbox's limits as if the earlier ones of the batch were already stored, and a refusal
    // does not affect the others. Returns once every stored one is durable. A database that
    // can commit them together should: one durable commit for many deposits is what lets a
    // busy relay keep up. This default stores them one by one.
    virtual std::vector<DeliverOutcome> deliver_batch(std::span<const Delivery> batch) {
        std::vector<DeliverOutcome> out;
        out.reserve(batch.size());
        for (const auto& d : batch) out.push_back(deliver(d.from, d.to, d.envelope, d.now_ms));
        return out;
    }
    // Up to `limit` of the owner's oldest envelopes; has_more when more are waiting. Sizes are
    // read first: only the bodies of the envelopes `fit` accepts are loaded (all when empty).
    virtual yol::Result<FetchPage, StoreError> fetch(const Key32& owner, std::uint32_t limit,
                                                              std::uint64_t now_ms, const FetchFit& fit = {}) = 0;
    // Deletes those of `ids` that are in the owner's own mailbox; returns how many went.
    virtual yol::Result<std::uint32_t, StoreError> ack(const Key32& owner,
                                                                std::span<const EnvelopeId> ids) = 0;
    // Removes every expired envelope, and owners not seen for limits.owner_memory; returns how
    // many envelopes went.
    virtual yol::Result<std::uint64_t, StoreError> purge_expired(std::uint64_t now_ms) = 0;
    // The owner has connected: its mailbox is no longer unclaimed.
    virtual yol::Result<void, StoreError> note_owner(const Key32& owner, std::uint64_t now_ms) = 0;
    // Replaces the owner's list of senders (empty: no list) and notes the owner; how many
    // distinct senders the list now holds. The list's bytes count against the quota of the
    // network that set it (`source`; empty: none) until it is replaced, dropped or forgotten; a
    // list that would pass that quota is refused (SourceFull) and the one before stays.
    virtual yol::Result<std::uint32_t, StoreError> set_senders(const Key32& owner, std::span<const Key32> senders,
                                                               std::uint64_t now_ms,
                                                               std::span<const std::uint8_t> source) = 0;
    // Records that `device` holds its link on this instance (or no longer does, if it still
    // did), so that a delivery another instance takes rings it here. A store that one
    // process uses alone rings in-process and records nothing.
    virtual yol::Result<void, StoreError> note_link(const Key32& /*device*/, bool /*attached*/) { return {}; }
};

}  // namespace yol::relay::server

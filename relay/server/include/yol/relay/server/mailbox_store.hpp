// Where the relay keeps envelopes: one mailbox per recipient key. The interface knows no
// sockets and no wire format, so another database can back several relay instances.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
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
    enum class Kind { MailboxFull, Internal };
    Kind kind;
    std::string detail;  // shown to the client and logged; never holds envelope bytes
};

// Per-mailbox limits, enforced by deliver in the same transaction as the insert.
struct MailboxLimits {
    std::uint64_t max_envelopes = 1000;
    std::uint64_t max_bytes = 64ull * 1024 * 1024;
    std::chrono::milliseconds lifetime = std::chrono::hours(24 * 7);
};

// One deposit waiting to be stored.
struct Delivery {
    Key32 from{};
    Key32 to{};
    Bytes envelope;
    std::uint64_t now_ms = 0;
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
    // Up to `limit` of the owner's oldest envelopes; has_more when more are waiting.
    virtual yol::Result<FetchPage, StoreError> fetch(const Key32& owner, std::uint32_t limit,
                                                              std::uint64_t now_ms) = 0;
    // Deletes those of `ids` that are in the owner's own mailbox; returns how many went.
    virtual yol::Result<std::uint32_t, StoreError> ack(const Key32& owner,
                                                                std::span<const EnvelopeId> ids) = 0;
    // Removes every expired envelope; returns how many.
    virtual yol::Result<std::uint64_t, StoreError> purge_expired(std::uint64_t now_ms) = 0;
};

}  // namespace yol::relay::server

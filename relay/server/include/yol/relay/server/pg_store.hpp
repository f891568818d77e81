// MailboxStore on PostgreSQL, for several relay processes serving one set of mailboxes. Every
// limit is checked by the database inside the transaction that inserts (per-mailbox locks keep
// mailbox and sender limits exact across instances; the storage total is kept in shards whose
// allowances add up to the cap, so instances do not wait for each other); a delivery is
// committed before its outcome is returned. One connection, serialised by a
// mutex; statements are prepared once with bound parameters; the schema is created on first
// start under an advisory lock and carries its version.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "yol/relay/server/mailbox_store.hpp"

struct pg_conn;

namespace yol::relay::server {

class PgMailboxStore final : public MailboxStore {
public:
    // `uri`: postgresql://... as libpq takes it. The error is libpq's reason (never the password).
    static yol::Result<std::unique_ptr<PgMailboxStore>, std::string> open(const std::string& uri,
                                                                                   MailboxLimits limits);
    ~PgMailboxStore() override;
    PgMailboxStore(const PgMailboxStore&) = delete;
    PgMailboxStore& operator=(const PgMailboxStore&) = delete;

    yol::Result<StoredEnvelope, StoreError> deliver(const Key32& from, const Key32& to,
                                                             std::span<const std::uint8_t> envelope,
                                                             std::uint64_t now_ms) override;
    std::vector<DeliverOutcome> deliver_batch(std::span<const Delivery> batch) override;
    yol::Result<FetchPage, StoreError> fetch(const Key32& owner, std::uint32_t limit, std::uint64_t now_ms,
                                                      const FetchFit& fit = {}) override;
    yol::Result<std::uint32_t, StoreError> ack(const Key32& owner,
                                                        std::span<const EnvelopeId> ids) override;
    // Only one instance purges at a time; the others find the lock taken and skip the round.
    yol::Result<std::uint64_t, StoreError> purge_expired(std::uint64_t now_ms) override;
    yol::Result<void, StoreError> note_owner(const Key32& owner, std::uint64_t now_ms) override;
    yol::Result<std::uint32_t, StoreError> set_senders(const Key32& owner, std::span<const Key32> senders,
                                                       std::uint64_t now_ms, std::span<const std::uint8_t> source) override;
    yol::Result<void, StoreError> note_link(const Key32& device, bool attached) override;
    // The channel this instance listens on for rings (PgRingListener); before it is set, links
    // are not recorded and no other instance is rung.
    void set_ring_channel(std::string channel);

private:
    explicit PgMailboxStore(pg_conn* conn, MailboxLimits limits);
    bool ready();  // reconnects and prepares again after a lost connection
    bool prepare_all();
    std::vector<DeliverOutcome> deliver_batch_locked(std::span<const Delivery> batch);
    void ring_elsewhere(std::span<const Delivery> batch, const std::vector<DeliverOutcome>& outcomes);

    std::mutex mutex_;
    pg_conn* conn_;
    MailboxLimits limits_;
    int shard_ = 1;
    std::string ring_channel_;  // the shard of the totals this connection counts in
};

}  // namespace yol::relay::server

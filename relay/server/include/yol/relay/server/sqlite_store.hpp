// MailboxStore on one SQLite file in WAL mode with synchronous=FULL: a commit is on disk
// (WAL fsynced) before deliver returns, so an acknowledged deposit survives a power cut.
// deliver_batch commits many deposits with one sync.
// One connection, serialised by a mutex. The database and its -wal and -shm files are private
// to the owner; a reserve file beside them keeps room for acks on a full disk.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "yol/relay/server/mailbox_store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace yol::relay::server {

class SqliteMailboxStore final : public MailboxStore {
public:
    static constexpr std::uint64_t kDefaultReserveBytes = 8ull * 1024 * 1024;

    // Creates the file and schema if needed, and sets `reserve_bytes` aside in PATH-reserve
    // (":memory:" has none). The error names the path and SQLite's reason.
    static yol::Result<std::unique_ptr<SqliteMailboxStore>, std::string> open(
        const std::filesystem::path& path, MailboxLimits limits, std::uint64_t reserve_bytes = kDefaultReserveBytes);
    ~SqliteMailboxStore() override;
    SqliteMailboxStore(const SqliteMailboxStore&) = delete;
    SqliteMailboxStore& operator=(const SqliteMailboxStore&) = delete;

    yol::Result<StoredEnvelope, StoreError> deliver(const Key32& from, const Key32& to,
                                                             std::span<const std::uint8_t> envelope,
                                                             std::uint64_t now_ms) override;
    // All in one transaction: one WAL sync for the whole batch.
    std::vector<DeliverOutcome> deliver_batch(std::span<const Delivery> batch) override;
    yol::Result<FetchPage, StoreError> fetch(const Key32& owner, std::uint32_t limit, std::uint64_t now_ms,
                                                      const FetchFit& fit = {}) override;
    yol::Result<std::uint32_t, StoreError> ack(const Key32& owner,
                                                        std::span<const EnvelopeId> ids) override;
    yol::Result<std::uint64_t, StoreError> purge_expired(std::uint64_t now_ms) override;
    yol::Result<void, StoreError> note_owner(const Key32& owner, std::uint64_t now_ms) override;
    yol::Result<std::uint32_t, StoreError> set_senders(const Key32& owner, std::span<const Key32> senders,
                                                       std::uint64_t now_ms, std::span<const std::uint8_t> source) override;

    const MailboxLimits& limits() const { return limits_; }
    // False after a full disk took the reserve, until a purge could set it aside again.
    bool reserve_in_place() const;

private:
    struct Statements;
    SqliteMailboxStore(sqlite3* db, MailboxLimits limits);
    StoreError internal(const char* what);
    // Checks the limits and inserts, inside the caller's transaction.
    DeliverOutcome insert_locked(const Key32& from, const Key32& to, std::span<const std::uint8_t> envelope,
                                 std::uint64_t now_ms, std::span<const std::uint8_t> source);

    yol::Result<std::uint32_t, StoreError> ack_locked(const Key32& owner, std::span<const EnvelopeId> ids);
    bool restore_reserve();
    bool release_reserve();

    mutable std::mutex mutex_;
    sqlite3* db_;
    std::filesystem::path reserve_path_;
    std::string reserve_error_;  // why the reserve could not be set aside, last time
    std::uint64_t reserve_bytes_ = 0;
    bool reserve_in_place_ = false;
    std::unique_ptr<Statements> stmts_;
    MailboxLimits limits_;
};

}  // namespace yol::relay::server

#include "yol/relay/server/sqlite_store.hpp"

#include <sqlite3.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace yol::relay::server {


namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS envelopes ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"  // arrival order; never reused
    "  id BLOB NOT NULL UNIQUE,"
    "  recipient BLOB NOT NULL,"
    "  sender BLOB NOT NULL,"
    "  body BLOB NOT NULL,"
    "  size INTEGER NOT NULL,"
    "  created_at INTEGER NOT NULL,"
    "  expires_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS envelopes_by_recipient ON envelopes(recipient, seq);"
    "CREATE INDEX IF NOT EXISTS envelopes_by_expiry ON envelopes(expires_at);"
    // Answers the per-deposit usage check from the index alone, without visiting every row.
    "CREATE INDEX IF NOT EXISTS envelopes_usage ON envelopes(recipient, expires_at, size);";

// Finalises a statement when the store goes away.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

// Leaves a statement reusable on every exit path.
struct ResetGuard {
    sqlite3_stmt* s;
    ~ResetGuard() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

// BEGIN when made; ROLLBACK when it goes away unless commit() succeeded.
class Transaction {
public:
    Transaction(sqlite3_stmt* begin, sqlite3_stmt* commit, sqlite3_stmt* rollback)
        : commit_(commit), rollback_(rollback) {
        ResetGuard g{begin};
        began_ = sqlite3_step(begin) == SQLITE_DONE;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!began_ || committed_) return;
        ResetGuard g{rollback_};
        sqlite3_step(rollback_);
    }
    bool began() const { return began_; }
    bool commit() {
        ResetGuard g{commit_};
        committed_ = sqlite3_step(commit_) == SQLITE_DONE;
        return committed_;
    }

private:
    sqlite3_stmt* commit_;
    sqlite3_stmt* rollback_;
    bool began_ = false;
    bool committed_ = false;
};

// Times are unsigned milliseconds on the wire; SQLite integers are signed 64-bit.
sqlite3_int64 to_db_time(std::uint64_t ms) {
    return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<sqlite3_int64>(ms);
}

}  // namespace

struct SqliteMailboxStore::Statements {
    Stmt begin, commit, rollback, usage, insert, select_page, delete_one, purge;
};

SqliteMailboxStore::SqliteMailboxStore(sqlite3* db, MailboxLimits limits)
    : db_(db), stmts_(std::make_unique<Statements>()), limits_(limits) {}

SqliteMailboxStore::~SqliteMailboxStore() {
    stmts_.reset();  // statements before the connection
    sqlite3_close(db_);
}

Result<std::unique_ptr<SqliteMailboxStore>, std::string> SqliteMailboxStore::open(const std::filesystem::path& path,
                                                                                  MailboxLimits limits) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return unexpected("cannot open " + path.string() + ": " + reason);
    }
    std::unique_ptr<SqliteMailboxStore> store(new SqliteMailboxStore(db, limits));
    auto fail = [&](const char* what) -> Result<std::unique_ptr<SqliteMailboxStore>, std::string> {
        return unexpected(path.string() + ": " + what + ": " + sqlite3_errmsg(db));
    };
    // A second instance on the same file waits for the lock instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("journal mode");
    if (sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("synchronous");
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail("schema");

    auto& st = *store->stmts_;
    struct Def {
        Stmt* stmt;
        const char* sql;
    };
    const Def defs[] = {
        {&st.begin, "BEGIN IMMEDIATE"},
        {&st.commit, "COMMIT"},
        {&st.rollback, "ROLLBACK"},
        {&st.usage, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM envelopes WHERE recipient = ?1 AND expires_at > ?2"},
        {&st.insert,
         "INSERT INTO envelopes (id, recipient, sender, body, size, created_at, expires_at)"
         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&st.select_page,
         "SELECT id, sender, body, created_at FROM envelopes WHERE recipient = ?1 AND expires_at > ?2"
         " ORDER BY seq LIMIT ?3"},
        {&st.delete_one, "DELETE FROM envelopes WHERE recipient = ?1 AND id = ?2"},
        {&st.purge, "DELETE FROM envelopes WHERE expires_at <= ?1"},
    };
    for (const auto& d : defs) {
        if (sqlite3_prepare_v3(db, d.sql, -1, SQLITE_PREPARE_PERSISTENT, &d.stmt->s, nullptr) != SQLITE_OK)
            return fail("prepare");
    }
    return store;
}

StoreError SqliteMailboxStore::internal(const char* what) {
    return StoreError{StoreError::Kind::Internal, std::string(what) + ": " + sqlite3_errmsg(db_)};
}

Result<StoredEnvelope, StoreError> SqliteMailboxStore::deliver(const Key32& from, const Key32& to,
                                                               std::span<const std::uint8_t> envelope,
                                                               std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    auto& st = *stmts_;
    Transaction tx(st.begin.s, st.commit.s, st.rollback.s);
    if (!tx.began()) return unexpected(internal("begin"));
    auto stored = insert_locked(from, to, envelope, now_ms);
    if (!stored) return stored;
    if (!tx.commit()) return unexpected(internal("commit"));
    return stored;
}

std::vector<DeliverOutcome> SqliteMailboxStore::deliver_batch(std::span<const Delivery> batch) {
    std::vector<DeliverOutcome> out;
    out.reserve(batch.size());
    if (batch.empty()) return out;
    std::lock_guard lock(mutex_);
    auto& st = *stmts_;
    Transaction tx(st.begin.s, st.commit.s, st.rollback.s);
    if (!tx.began()) {
        const StoreError e = internal("begin");
        for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(unexpected(e));
        return out;
    }
    // Every deposit that was to be stored is lost with the transaction: none may be reported
    // as stored. Refusals for a limit stay as they are.
    auto fail_stored = [&](const StoreError& e) {
        for (auto& o : out)
            if (o) o = unexpected(e);
    };
    for (const auto& d : batch) {
        auto stored = insert_locked(d.from, d.to, d.envelope, d.now_ms);
        if (!stored && stored.error().kind == StoreError::Kind::Internal && sqlite3_get_autocommit(db_)) {
            // SQLite rolled the whole transaction back (disk full, I/O error): the batch is over.
            const StoreError e = stored.error();
            fail_stored(e);
            out.push_back(std::move(stored));
            while (out.size() < batch.size()) out.push_back(unexpected(e));
            return out;
        }
        out.push_back(std::move(stored));
    }
    if (!tx.commit()) fail_stored(internal("commit"));
    return out;
}

DeliverOutcome SqliteMailboxStore::insert_locked(const Key32& from, const Key32& to,
                                                 std::span<const std::uint8_t> envelope, std::uint64_t now_ms) {
    auto& st = *stmts_;
    const sqlite3_int64 now = to_db_time(now_ms);
    const auto lifetime = static_cast<std::uint64_t>(limits_.lifetime.count());
    const sqlite3_int64 expires = to_db_time(now_ms + lifetime < now_ms ? UINT64_MAX : now_ms + lifetime);

    // Counts what this transaction inserted so far too.
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    {
        ResetGuard g{st.usage.s};
        sqlite3_bind_blob(st.usage.s, 1, to.data(), static_cast<int>(to.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st.usage.s, 2, now);
        if (sqlite3_step(st.usage.s) != SQLITE_ROW) return unexpected(internal("usage"));
        count = static_cast<std::uint64_t>(sqlite3_column_int64(st.usage.s, 0));
        bytes = static_cast<std::uint64_t>(sqlite3_column_int64(st.usage.s, 1));
    }
    char text[160];
    if (count >= limits_.max_envelopes) {
        std::snprintf(text, sizeof text, "mailbox holds %llu envelopes (max %llu)",
                      static_cast<unsigned long long>(count), static_cast<unsigned long long>(limits_.max_envelopes));
        return unexpected(StoreError{StoreError::Kind::MailboxFull, text});
    }
    if (bytes + envelope.size() > limits_.max_bytes) {
        std::snprintf(text, sizeof text, "mailbox would hold %llu bytes (max %llu)",
                      static_cast<unsigned long long>(bytes + envelope.size()),
                      static_cast<unsigned long long>(limits_.max_bytes));
        return unexpected(StoreError{StoreError::Kind::MailboxFull, text});
    }

    StoredEnvelope stored;
    randombytes_buf(stored.id.data(), stored.id.size());
    stored.from = from;
    stored.created_at = now_ms;
    {
        ResetGuard g{st.insert.s};
        sqlite3_bind_blob(st.insert.s, 1, stored.id.data(), static_cast<int>(stored.id.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st.insert.s, 2, to.data(), static_cast<int>(to.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st.insert.s, 3, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
        // A zero-length blob must still be a blob, not NULL.
        sqlite3_bind_blob(st.insert.s, 4, envelope.empty() ? "" : static_cast<const void*>(envelope.data()),
                          static_cast<int>(envelope.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st.insert.s, 5, static_cast<sqlite3_int64>(envelope.size()));
        sqlite3_bind_int64(st.insert.s, 6, now);
        sqlite3_bind_int64(st.insert.s, 7, expires);
        if (sqlite3_step(st.insert.s) != SQLITE_DONE) return unexpected(internal("insert"));
    }
    stored.envelope.assign(envelope.begin(), envelope.end());
    return stored;
}

Result<FetchPage, StoreError> SqliteMailboxStore::fetch(const Key32& owner, std::uint32_t limit,
                                                        std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    auto& st = *stmts_;
    ResetGuard g{st.select_page.s};
    sqlite3_bind_blob(st.select_page.s, 1, owner.data(), static_cast<int>(owner.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st.select_page.s, 2, to_db_time(now_ms));
    // One row past the limit tells whether more are waiting.
    sqlite3_bind_int64(st.select_page.s, 3, static_cast<sqlite3_int64>(limit) + 1);
    FetchPage page;
    for (;;) {
        const int rc = sqlite3_step(st.select_page.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return unexpected(internal("fetch"));
        if (page.envelopes.size() == limit) {
            page.has_more = true;
            break;
        }
        StoredEnvelope e;
        const void* id = sqlite3_column_blob(st.select_page.s, 0);
        const void* from = sqlite3_column_blob(st.select_page.s, 1);
        if (sqlite3_column_bytes(st.select_page.s, 0) != static_cast<int>(e.id.size()) ||
            sqlite3_column_bytes(st.select_page.s, 1) != static_cast<int>(e.from.size()))
            return unexpected(StoreError{StoreError::Kind::Internal, "fetch: stored row has a malformed id or key"});
        std::memcpy(e.id.data(), id, e.id.size());
        std::memcpy(e.from.data(), from, e.from.size());
        const auto* body = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.select_page.s, 2));
        const int body_len = sqlite3_column_bytes(st.select_page.s, 2);
        if (body_len > 0) e.envelope.assign(body, body + body_len);
        e.created_at = static_cast<std::uint64_t>(sqlite3_column_int64(st.select_page.s, 3));
        page.envelopes.push_back(std::move(e));
    }
    return page;
}

Result<std::uint32_t, StoreError> SqliteMailboxStore::ack(const Key32& owner, std::span<const EnvelopeId> ids) {
    std::lock_guard lock(mutex_);
    auto& st = *stmts_;
    Transaction tx(st.begin.s, st.commit.s, st.rollback.s);
    if (!tx.began()) return unexpected(internal("begin"));

    std::uint32_t deleted = 0;
    for (const auto& id : ids) {
        ResetGuard g{st.delete_one.s};
        // The owner is part of the key: another mailbox's id matches nothing.
        sqlite3_bind_blob(st.delete_one.s, 1, owner.data(), static_cast<int>(owner.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st.delete_one.s, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (sqlite3_step(st.delete_one.s) != SQLITE_DONE) return unexpected(internal("ack"));
        deleted += static_cast<std::uint32_t>(sqlite3_changes(db_));
    }
    if (!tx.commit()) return unexpected(internal("commit"));
    return deleted;
}

Result<std::uint64_t, StoreError> SqliteMailboxStore::purge_expired(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    auto& st = *stmts_;
    ResetGuard g{st.purge.s};
    sqlite3_bind_int64(st.purge.s, 1, to_db_time(now_ms));
    if (sqlite3_step(st.purge.s) != SQLITE_DONE) return unexpected(internal("purge"));
    return static_cast<std::uint64_t>(sqlite3_changes(db_));
}

}  // namespace yol::relay::server

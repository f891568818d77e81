#include "yol/relay/server/sqlite_store.hpp"

#include "yol/base/encoding.hpp"
#include "yol/base/file_system.hpp"
#include "yol/base/utf8_path.hpp"

#include <sqlite3.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace yol::relay::server {


namespace {

// Version 1 had the envelopes alone; version 2 adds the running total behind the storage cap
// and the indexes behind the per-sender share and the size-first fetch; version 3 keeps what
// each mailbox and each sender in it holds; version 4 answers the per-sender questions from the
// mailbox index, one index fewer to write on every delivery; version 5 knows mailbox owners and
// their lists of senders, keeps each envelope's kind and source network, and counts what
// strangers, unclaimed mailboxes and each source hold; version 6 counts each list of senders
// against the source that set it. The steps run under the write lock after the version is read
// again, so two processes that open one file at once both end at the same schema.
constexpr int kSchemaVersion = 6;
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
    // A fetch reads the sizes of a page from this index alone; the bodies, stored before the
    // size in each row, are read only for the envelopes that fit the reply. The sender is in it
    // too, so what one sender holds in a mailbox is counted from it as well.
    "DROP INDEX IF EXISTS envelopes_by_recipient;"
    "DROP INDEX IF EXISTS envelopes_page;"
    "DROP INDEX IF EXISTS envelopes_by_sender;"
    "CREATE INDEX IF NOT EXISTS envelopes_mailbox ON envelopes(recipient, seq, expires_at, size, sender);"
    "CREATE INDEX IF NOT EXISTS envelopes_by_expiry ON envelopes(expires_at);"
    // Bytes stored, kept by the triggers in the same transaction as every insert and delete.
    "CREATE TABLE IF NOT EXISTS totals (id INTEGER PRIMARY KEY CHECK (id = 1), bytes INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO totals (id, bytes) SELECT 1, COALESCE(SUM(size), 0) FROM envelopes;"
    "CREATE TRIGGER IF NOT EXISTS totals_on_insert AFTER INSERT ON envelopes"
    "  BEGIN UPDATE totals SET bytes = bytes + NEW.size WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS totals_on_delete AFTER DELETE ON envelopes"
    "  BEGIN UPDATE totals SET bytes = bytes - OLD.size WHERE id = 1; END;"
    // What each mailbox and each sender in it holds, kept by the triggers, so a deposit checks
    // its limits without reading the mailbox. Expired envelopes count until the purge removes
    // them: only a check that finds no room reads the envelopes (from envelopes_mailbox).
    // Emptied counters go, so made-up recipients leave nothing behind.
    "DROP INDEX IF EXISTS envelopes_usage;"
    "CREATE TABLE IF NOT EXISTS mailbox_usage (recipient BLOB PRIMARY KEY, envelopes INTEGER NOT NULL,"
    "  bytes INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS sender_usage (recipient BLOB NOT NULL, sender BLOB NOT NULL,"
    "  envelopes INTEGER NOT NULL, bytes INTEGER NOT NULL, PRIMARY KEY (recipient, sender)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO mailbox_usage (recipient, envelopes, bytes)"
    "  SELECT recipient, COUNT(*), SUM(size) FROM envelopes GROUP BY recipient;"
    "INSERT OR IGNORE INTO sender_usage"
    "  SELECT recipient, sender, COUNT(*), SUM(size) FROM envelopes GROUP BY recipient, sender;"
    "CREATE TRIGGER IF NOT EXISTS usage_on_insert AFTER INSERT ON envelopes BEGIN"
    "  INSERT OR IGNORE INTO mailbox_usage VALUES (NEW.recipient, 0, 0);"
    "  UPDATE mailbox_usage SET envelopes = envelopes + 1, bytes = bytes + NEW.size WHERE recipient = NEW.recipient;"
    "  INSERT OR IGNORE INTO sender_usage VALUES (NEW.recipient, NEW.sender, 0, 0);"
    "  UPDATE sender_usage SET envelopes = envelopes + 1, bytes = bytes + NEW.size"
    "    WHERE recipient = NEW.recipient AND sender = NEW.sender;"
    "  END;"
    "CREATE TRIGGER IF NOT EXISTS usage_on_delete AFTER DELETE ON envelopes BEGIN"
    "  UPDATE mailbox_usage SET envelopes = envelopes - 1, bytes = bytes - OLD.size WHERE recipient = OLD.recipient;"
    "  DELETE FROM mailbox_usage WHERE recipient = OLD.recipient AND envelopes <= 0;"
    "  UPDATE sender_usage SET envelopes = envelopes - 1, bytes = bytes - OLD.size"
    "    WHERE recipient = OLD.recipient AND sender = OLD.sender;"
    "  DELETE FROM sender_usage WHERE recipient = OLD.recipient AND sender = OLD.sender AND envelopes <= 0;"
    "  END;";

// Version 5's new columns: (table, column, definition), each added only where it is missing.
constexpr const char* kColumnsV5[][3] = {
    {"envelopes", "kind", "INTEGER NOT NULL DEFAULT 0"},  // EnvelopeKind
    {"envelopes", "source", "BLOB"},
    {"mailbox_usage", "stranger_envelopes", "INTEGER NOT NULL DEFAULT 0"},
    {"mailbox_usage", "stranger_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"totals", "unclaimed_bytes", "INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kSchemaV5 =
    "CREATE TABLE IF NOT EXISTS source_usage (source BLOB PRIMARY KEY, bytes INTEGER NOT NULL) WITHOUT ROWID;"
    // Owners that connected; `listed` is the size of the owner's list of senders (0: none).
    "CREATE TABLE IF NOT EXISTS owners (owner BLOB PRIMARY KEY, seen_at INTEGER NOT NULL, listed INTEGER NOT NULL)"
    "  WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS owners_by_seen ON owners(seen_at);"
    "CREATE TABLE IF NOT EXISTS accepted_senders (owner BLOB NOT NULL, sender BLOB NOT NULL,"
    "  PRIMARY KEY (owner, sender)) WITHOUT ROWID;"
    // Every mailbox that holds envelopes was reached before owners were kept: its owner counts
    // as seen, so nothing stored changes its lifetime or share.
    "INSERT OR IGNORE INTO owners (owner, seen_at, listed) SELECT recipient, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), 0"
    "  FROM mailbox_usage;"
    // One trigger each way keeps every counter, so their order cannot matter.
    "DROP TRIGGER IF EXISTS usage_on_insert;"
    "DROP TRIGGER IF EXISTS usage_on_delete;"
    "CREATE TRIGGER usage_on_insert AFTER INSERT ON envelopes BEGIN"
    "  INSERT OR IGNORE INTO mailbox_usage (recipient, envelopes, bytes) VALUES (NEW.recipient, 0, 0);"
    "  UPDATE mailbox_usage SET envelopes = envelopes + 1, bytes = bytes + NEW.size,"
    "    stranger_envelopes = stranger_envelopes + (NEW.kind = 1),"
    "    stranger_bytes = stranger_bytes + (NEW.kind = 1) * NEW.size WHERE recipient = NEW.recipient;"
    "  INSERT OR IGNORE INTO sender_usage VALUES (NEW.recipient, NEW.sender, 0, 0);"
    "  UPDATE sender_usage SET envelopes = envelopes + 1, bytes = bytes + NEW.size"
    "    WHERE recipient = NEW.recipient AND sender = NEW.sender;"
    "  UPDATE totals SET unclaimed_bytes = unclaimed_bytes + NEW.size WHERE id = 1 AND NEW.kind = 2;"
    "  INSERT OR IGNORE INTO source_usage SELECT NEW.source, 0 WHERE NEW.source IS NOT NULL;"
    "  UPDATE source_usage SET bytes = bytes + NEW.size WHERE NEW.source IS NOT NULL AND source = NEW.source;"
    "  END;"
    "CREATE TRIGGER usage_on_delete AFTER DELETE ON envelopes BEGIN"
    "  UPDATE mailbox_usage SET envelopes = envelopes - 1, bytes = bytes - OLD.size,"
    "    stranger_envelopes = stranger_envelopes - (OLD.kind = 1),"
    "    stranger_bytes = stranger_bytes - (OLD.kind = 1) * OLD.size WHERE recipient = OLD.recipient;"
    "  DELETE FROM mailbox_usage WHERE recipient = OLD.recipient AND envelopes <= 0;"
    "  UPDATE sender_usage SET envelopes = envelopes - 1, bytes = bytes - OLD.size"
    "    WHERE recipient = OLD.recipient AND sender = OLD.sender;"
    "  DELETE FROM sender_usage WHERE recipient = OLD.recipient AND sender = OLD.sender AND envelopes <= 0;"
    "  UPDATE totals SET unclaimed_bytes = unclaimed_bytes - OLD.size WHERE id = 1 AND OLD.kind = 2;"
    "  UPDATE source_usage SET bytes = bytes - OLD.size WHERE OLD.source IS NOT NULL AND source = OLD.source;"
    "  DELETE FROM source_usage WHERE OLD.source IS NOT NULL AND source = OLD.source AND bytes <= 0;"
    "  END;"
    "PRAGMA user_version = 5;";

// Each list's keys (listed × 32 bytes) are held by the source that set it, kept by triggers
// whatever changes the owner's row: a new list, a dropped one, a forgotten owner (upserts, as an
// owner's row is written by one: an OR IGNORE in a trigger would give way to the outer
// statement's conflict policy). Lists from
// before version 6 have no source and count against none until their owner replaces them.
static_assert(sender_list_bytes(1) == 32, "the triggers below count 32 bytes a key");
constexpr const char* kSchemaV6 =
    "CREATE TRIGGER IF NOT EXISTS owners_list_on_insert AFTER INSERT ON owners"
    "  WHEN NEW.source IS NOT NULL AND NEW.listed > 0 BEGIN"
    "  INSERT INTO source_usage SELECT NEW.source, NEW.listed * 32 WHERE true"
    "    ON CONFLICT (source) DO UPDATE SET bytes = bytes + excluded.bytes;"
    "  END;"
    "CREATE TRIGGER IF NOT EXISTS owners_list_on_update AFTER UPDATE OF listed, source ON owners BEGIN"
    "  UPDATE source_usage SET bytes = bytes - OLD.listed * 32 WHERE OLD.source IS NOT NULL AND source = OLD.source;"
    "  DELETE FROM source_usage WHERE OLD.source IS NOT NULL AND source = OLD.source AND bytes <= 0;"
    "  INSERT INTO source_usage SELECT NEW.source, NEW.listed * 32 WHERE NEW.source IS NOT NULL AND NEW.listed > 0"
    "    ON CONFLICT (source) DO UPDATE SET bytes = bytes + excluded.bytes;"
    "  END;"
    "CREATE TRIGGER IF NOT EXISTS owners_list_on_delete AFTER DELETE ON owners WHEN OLD.source IS NOT NULL BEGIN"
    "  UPDATE source_usage SET bytes = bytes - OLD.listed * 32 WHERE source = OLD.source;"
    "  DELETE FROM source_usage WHERE source = OLD.source AND bytes <= 0;"
    "  END;"
    "PRAGMA user_version = 6;";

bool has_column(sqlite3* db, const char* table, const char* column) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, column, -1, SQLITE_STATIC);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
}

// Brings a database of version 4 (or one made up to it just now) to version 5.
bool add_version_5(sqlite3* db) {
    for (const auto& [table, column, definition] : kColumnsV5) {
        if (has_column(db, table, column)) continue;
        const std::string sql = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + definition;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    }
    return sqlite3_exec(db, kSchemaV5, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool add_version_6(sqlite3* db) {
    if (!has_column(db, "owners", "source") &&
        sqlite3_exec(db, "ALTER TABLE owners ADD COLUMN source BLOB", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    return sqlite3_exec(db, kSchemaV6, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool is_memory(const std::filesystem::path& path) { return path.empty() || path == ":memory:"; }

// The database and its companions hold who writes to whom: owner-only, also when an older
// version left them readable. SQLite gives its -wal and -shm files the database's mode (on
// POSIX; on Windows they are tightened here when they exist).
std::optional<yol::Error> make_private(const std::filesystem::path& path) {
    if (auto failed = yol::make_file_private(path, /*create=*/true)) return failed;
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path other = path;
        other += suffix;
        if (auto failed = yol::make_file_private(other, /*create=*/false)) return failed;
    }
    return std::nullopt;
}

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
    Stmt begin, begin_read, commit, rollback, counted, sender_counted, usage, sender_usage, total, insert,
        select_sizes, select_page, delete_one, purge, owner_state, sender_listed, stranger_counted, stranger_usage,
        source_counted, note_owner, list_owner, owner_list, clear_senders, add_sender, purge_owners, purge_lists;
};

SqliteMailboxStore::SqliteMailboxStore(sqlite3* db, MailboxLimits limits)
    : db_(db), stmts_(std::make_unique<Statements>()), limits_(limits) {}

// Space kept aside on the database's file system so that an ack can still be written when the
// disk is full: it is given up the first time an ack or purge finds no room.
bool SqliteMailboxStore::restore_reserve() {
    if (reserve_path_.empty() || reserve_in_place_) return true;
    if (auto failed = yol::allocate_private_file(reserve_path_, reserve_bytes_)) {
        reserve_error_ = failed->text;
        yol::remove_file_quietly(reserve_path_);
        return false;
    }
    reserve_in_place_ = true;
    return true;
}

bool SqliteMailboxStore::release_reserve() {
    if (!reserve_in_place_) return false;
    yol::remove_file_quietly(reserve_path_);
    reserve_in_place_ = false;
    return true;
}

bool SqliteMailboxStore::reserve_in_place() const {
    std::lock_guard lock(mutex_);
    return reserve_in_place_;
}

SqliteMailboxStore::~SqliteMailboxStore() {
    stmts_.reset();  // statements before the connection
    sqlite3_close(db_);
}

Result<std::unique_ptr<SqliteMailboxStore>, std::string> SqliteMailboxStore::open(const std::filesystem::path& path,
                                                                                  MailboxLimits limits,
                                                                                  std::uint64_t reserve_bytes) {
    if (!is_memory(path)) {
        if (auto failed = make_private(path)) return unexpected("cannot open " + yol::utf8_of_path(path) + ": " + failed->text);
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // SQLite takes file names in UTF-8 on every system.
    if (sqlite3_open_v2(yol::utf8_of_path(path).c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return unexpected("cannot open " + yol::utf8_of_path(path) + ": " + reason);
    }
    std::unique_ptr<SqliteMailboxStore> store(new SqliteMailboxStore(db, limits));
    auto fail = [&](const char* what) -> Result<std::unique_ptr<SqliteMailboxStore>, std::string> {
        return unexpected(yol::utf8_of_path(path) + ": " + what + ": " + sqlite3_errmsg(db));
    };
    // A second instance on the same file waits for the lock instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("journal mode");
    if (sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("synchronous");
    // A delivery's insert fires triggers inside a batch transaction; the journal SQLite keeps to
    // undo that one statement would otherwise spill to a temporary file on every batch.
    if (sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("temp store");
    {
        auto schema_version = [db] {
            sqlite3_stmt* v = nullptr;
            int version = 0;
            if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &v, nullptr) == SQLITE_OK &&
                sqlite3_step(v) == SQLITE_ROW)
                version = sqlite3_column_int(v, 0);
            sqlite3_finalize(v);
            return version;
        };
        int version = schema_version();
        if (version > kSchemaVersion) {
            return unexpected(yol::utf8_of_path(path) + ": made by a newer yol-relay (schema " + std::to_string(version) + ")");
        }
        if (version < kSchemaVersion) {
            if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("schema");
            version = schema_version();  // another process may have brought it up to date meanwhile
            const bool ok = version >= kSchemaVersion ||
                            ((version >= 4 || sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK) &&
                             (version >= 5 || add_version_5(db)) && add_version_6(db));
            if (!ok) {
                auto failed = fail("schema");
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                return failed;
            }
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("schema");
        }
    }

    // The -wal and -shm files exist from here on: made private too where SQLite does not copy
    // the database's access to them (Windows).
    if (!is_memory(path))
        if (auto failed = make_private(path)) return unexpected("cannot open " + yol::utf8_of_path(path) + ": " + failed->text);

    auto& st = *store->stmts_;
    struct Def {
        Stmt* stmt;
        const char* sql;
    };
    const Def defs[] = {
        {&st.begin, "BEGIN IMMEDIATE"},
        {&st.begin_read, "BEGIN DEFERRED"},
        {&st.commit, "COMMIT"},
        {&st.rollback, "ROLLBACK"},
        {&st.counted, "SELECT envelopes, bytes FROM mailbox_usage WHERE recipient = ?1"},
        {&st.sender_counted, "SELECT envelopes, bytes FROM sender_usage WHERE recipient = ?1 AND sender = ?2"},
        {&st.usage, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM envelopes WHERE recipient = ?1 AND expires_at > ?2"},
        {&st.sender_usage,
         "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM envelopes WHERE recipient = ?1 AND sender = ?2"
         " AND expires_at > ?3"},
        {&st.total, "SELECT bytes, unclaimed_bytes FROM totals WHERE id = 1"},
        {&st.owner_state, "SELECT listed FROM owners WHERE owner = ?1"},
        {&st.sender_listed, "SELECT 1 FROM accepted_senders WHERE owner = ?1 AND sender = ?2"},
        {&st.stranger_counted, "SELECT stranger_envelopes, stranger_bytes FROM mailbox_usage WHERE recipient = ?1"},
        {&st.stranger_usage,
         "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM envelopes WHERE recipient = ?1 AND kind = 1"
         " AND expires_at > ?2"},
        {&st.source_counted, "SELECT bytes FROM source_usage WHERE source = ?1"},
        {&st.note_owner,
         "INSERT INTO owners (owner, seen_at, listed) VALUES (?1, ?2, 0)"
         " ON CONFLICT (owner) DO UPDATE SET seen_at = MAX(seen_at, excluded.seen_at)"},
        {&st.list_owner,
         "INSERT INTO owners (owner, seen_at, listed, source) VALUES (?1, ?2, ?3, ?4)"
         " ON CONFLICT (owner) DO UPDATE SET seen_at = MAX(seen_at, excluded.seen_at), listed = excluded.listed,"
         " source = excluded.source"},
        {&st.owner_list, "SELECT listed, source FROM owners WHERE owner = ?1"},
        {&st.clear_senders, "DELETE FROM accepted_senders WHERE owner = ?1"},
        {&st.add_sender, "INSERT OR IGNORE INTO accepted_senders (owner, sender) VALUES (?1, ?2)"},
        {&st.purge_lists,
         "DELETE FROM accepted_senders WHERE owner IN (SELECT owner FROM owners WHERE seen_at < ?1)"},
        {&st.purge_owners, "DELETE FROM owners WHERE seen_at < ?1"},
        {&st.select_sizes,
         "SELECT size FROM envelopes WHERE recipient = ?1 AND expires_at > ?2 ORDER BY seq LIMIT ?3"},
        {&st.insert,
         "INSERT INTO envelopes (id, recipient, sender, body, size, created_at, expires_at, kind, source)"
         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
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
    if (!is_memory(path) && reserve_bytes > 0) {
        store->reserve_path_ = path;
        store->reserve_path_ += "-reserve";
        store->reserve_bytes_ = reserve_bytes;
        if (!store->restore_reserve())
            return unexpected(yol::utf8_of_path(store->reserve_path_) + ": cannot set aside " + std::to_string(reserve_bytes) +
                              " bytes: " + store->reserve_error_);
    }
    return store;
}

StoreError SqliteMailboxStore::internal(const char* what) {
    // A full disk is a refusal the client can understand, not a fault of the relay.
    const int code = sqlite3_extended_errcode(db_) & 0xFF;
    const auto kind = code == SQLITE_FULL ? StoreError::Kind::StorageFull : StoreError::Kind::Internal;
    return StoreError{kind, std::string(what) + ": " + sqlite3_errmsg(db_)};
}

Result<StoredEnvelope, StoreError> SqliteMailboxStore::deliver(const Key32& from, const Key32& to,
                                                               std::span<const std::uint8_t> envelope,
                                                               std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    auto& st = *stmts_;
    Transaction tx(st.begin.s, st.commit.s, st.rollback.s);
    if (!tx.began()) return unexpected(internal("begin"));
    auto stored = insert_locked(from, to, envelope, now_ms, {});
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
        auto stored = insert_locked(d.from, d.to, d.envelope, d.now_ms, d.source);
        if (!stored &&
            (stored.error().kind == StoreError::Kind::Internal || stored.error().kind == StoreError::Kind::StorageFull) &&
            sqlite3_get_autocommit(db_)) {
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
                                                 std::span<const std::uint8_t> envelope, std::uint64_t now_ms,
                                                 std::span<const std::uint8_t> source) {
    auto& st = *stmts_;
    const sqlite3_int64 now = to_db_time(now_ms);

    // What the relay knows of the recipient decides which limits and lifetime apply.
    OwnerState owner;
    {
        ResetGuard g{st.owner_state.s};
        sqlite3_bind_blob(st.owner_state.s, 1, to.data(), static_cast<int>(to.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(st.owner_state.s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return unexpected(internal("owner"));
        owner.known = rc == SQLITE_ROW;
        owner.listed = owner.known && sqlite3_column_int64(st.owner_state.s, 0) > 0;
    }
    if (owner.listed) {
        ResetGuard g{st.sender_listed.s};
        sqlite3_bind_blob(st.sender_listed.s, 1, to.data(), static_cast<int>(to.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st.sender_listed.s, 2, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(st.sender_listed.s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return unexpected(internal("senders"));
        owner.sender_listed = rc == SQLITE_ROW;
    }
    const EnvelopeKind kind = envelope_kind(owner);
    const MailboxLimits limits = limits_for(limits_, kind);

    // (count, bytes) from a usage statement, its parameters bound: the recipient, then the
    // sender when `with_sender`, then the clock when `with_now`. No row reads as nothing held.
    using Usage = std::pair<std::uint64_t, std::uint64_t>;
    auto usage_of = [&](sqlite3_stmt* s, bool with_sender, bool with_now) -> Result<Usage, StoreError> {
        ResetGuard g{s};
        int i = 1;
        sqlite3_bind_blob(s, i++, to.data(), static_cast<int>(to.size()), SQLITE_STATIC);
        if (with_sender) sqlite3_bind_blob(s, i++, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
        if (with_now) sqlite3_bind_int64(s, i++, now);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return Usage{0, 0};
        if (rc != SQLITE_ROW) return unexpected(internal("usage"));
        return Usage{static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)),
                     static_cast<std::uint64_t>(sqlite3_column_int64(s, 1))};
    };
    // The counters include what this transaction inserted so far, and expired envelopes the
    // purge has not removed yet: only when they find no room is the mailbox itself read.
    auto refusal_of = [&](sqlite3_stmt* counted, sqlite3_stmt* exact, bool with_sender,
                          auto refuse) -> Result<void, StoreError> {
        auto held = usage_of(counted, with_sender, false);
        if (!held) return unexpected(held.error());
        if (!refuse(limits, held->first, held->second, envelope.size())) return {};
        held = usage_of(exact, with_sender, true);
        if (!held) return unexpected(held.error());
        if (auto refused = refuse(limits, held->first, held->second, envelope.size())) return unexpected(*refused);
        return {};
    };
    if (auto ok = refusal_of(st.counted.s, st.usage.s, false, mailbox_refusal); !ok) return unexpected(ok.error());
    if (kind == EnvelopeKind::Stranger)
        if (auto ok = refusal_of(st.stranger_counted.s, st.stranger_usage.s, false, stranger_refusal); !ok)
            return unexpected(ok.error());
    if (limits.sender_share_percent < 100)
        if (auto ok = refusal_of(st.sender_counted.s, st.sender_usage.s, true, sender_share_refusal); !ok)
            return unexpected(ok.error());
    if (!source.empty()) {
        ResetGuard g{st.source_counted.s};
        sqlite3_bind_blob(st.source_counted.s, 1, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(st.source_counted.s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return unexpected(internal("source"));
        const auto held = rc == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(st.source_counted.s, 0)) : 0;
        if (auto refused = source_refusal(limits, held, envelope.size())) return unexpected(std::move(*refused));
    }
    {
        ResetGuard g{st.total.s};
        if (sqlite3_step(st.total.s) != SQLITE_ROW) return unexpected(internal("total"));
        const auto total = static_cast<std::uint64_t>(sqlite3_column_int64(st.total.s, 0));
        if (auto refused = total_refusal(limits, total, envelope.size())) return unexpected(std::move(*refused));
        const auto unclaimed = static_cast<std::uint64_t>(sqlite3_column_int64(st.total.s, 1));
        if (kind == EnvelopeKind::Unclaimed)
            if (auto refused = unclaimed_refusal(limits, unclaimed, envelope.size())) return unexpected(std::move(*refused));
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
        sqlite3_bind_int64(st.insert.s, 7, to_db_time(expiry_of(limits_, kind, now_ms)));
        sqlite3_bind_int(st.insert.s, 8, static_cast<int>(kind));
        if (source.empty())
            sqlite3_bind_null(st.insert.s, 9);
        else
            sqlite3_bind_blob(st.insert.s, 9, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
        if (sqlite3_step(st.insert.s) != SQLITE_DONE) return unexpected(internal("insert"));
    }
    stored.envelope.assign(envelope.begin(), envelope.end());
    return stored;
}

Result<FetchPage, StoreError> SqliteMailboxStore::fetch(const Key32& owner, std::uint32_t limit,
                                                        std::uint64_t now_ms, const FetchFit& fit) {
    std::lock_guard lock(mutex_);
    auto& st = *stmts_;
    // One snapshot for the sizes and the bodies, even with another process on the file.
    Transaction tx(st.begin_read.s, st.commit.s, st.rollback.s);
    if (!tx.began()) return unexpected(internal("begin"));
    const sqlite3_int64 now = to_db_time(now_ms);

    // One row past the limit tells whether more are waiting.
    std::vector<std::size_t> sizes;
    {
        ResetGuard g{st.select_sizes.s};
        sqlite3_bind_blob(st.select_sizes.s, 1, owner.data(), static_cast<int>(owner.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st.select_sizes.s, 2, now);
        sqlite3_bind_int64(st.select_sizes.s, 3, static_cast<sqlite3_int64>(limit) + 1);
        for (;;) {
            const int rc = sqlite3_step(st.select_sizes.s);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return unexpected(internal("fetch"));
            sizes.push_back(static_cast<std::size_t>(sqlite3_column_int64(st.select_sizes.s, 0)));
        }
    }
    const auto [take, has_more] = plan_page(sizes, limit, fit);

    FetchPage page;
    page.has_more = has_more;
    if (take == 0) return page;
    page.envelopes.reserve(take);
    ResetGuard g{st.select_page.s};
    sqlite3_bind_blob(st.select_page.s, 1, owner.data(), static_cast<int>(owner.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st.select_page.s, 2, now);
    sqlite3_bind_int64(st.select_page.s, 3, static_cast<sqlite3_int64>(take));
    for (;;) {
        const int rc = sqlite3_step(st.select_page.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return unexpected(internal("fetch"));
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
    auto deleted = ack_locked(owner, ids);
    // Out of disk: give up the reserve so the delete can be written, and free room that way.
    if (!deleted && deleted.error().kind == StoreError::Kind::StorageFull && release_reserve())
        deleted = ack_locked(owner, ids);
    return deleted;
}

Result<std::uint32_t, StoreError> SqliteMailboxStore::ack_locked(const Key32& owner, std::span<const EnvelopeId> ids) {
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
    auto purge = [&]() -> Result<std::uint64_t, StoreError> {
        auto& st = *stmts_;
        ResetGuard g{st.purge.s};
        sqlite3_bind_int64(st.purge.s, 1, to_db_time(now_ms));
        if (sqlite3_step(st.purge.s) != SQLITE_DONE) return unexpected(internal("purge"));
        const auto purged = static_cast<std::uint64_t>(sqlite3_changes(db_));
        // Owners gone quiet for long: their mailboxes count as unclaimed again.
        const auto memory = static_cast<std::uint64_t>(limits_.owner_memory.count());
        const sqlite3_int64 forgotten = to_db_time(now_ms > memory ? now_ms - memory : 0);
        for (sqlite3_stmt* forget : {st.purge_lists.s, st.purge_owners.s}) {
            ResetGuard f{forget};
            sqlite3_bind_int64(forget, 1, forgotten);
            if (sqlite3_step(forget) != SQLITE_DONE) return unexpected(internal("purge"));
        }
        return purged;
    };
    auto purged = purge();
    if (!purged && purged.error().kind == StoreError::Kind::StorageFull && release_reserve()) purged = purge();
    // Deleted rows free pages inside the file, not on the disk: the reserve comes back only
    // once the operator has made room.
    if (purged) restore_reserve();
    return purged;
}

Result<void, StoreError> SqliteMailboxStore::note_owner(const Key32& owner, std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    auto& st = *stmts_;
    ResetGuard g{st.note_owner.s};
    sqlite3_bind_blob(st.note_owner.s, 1, owner.data(), static_cast<int>(owner.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st.note_owner.s, 2, to_db_time(now_ms));
    if (sqlite3_step(st.note_owner.s) != SQLITE_DONE) return unexpected(internal("owner"));
    return {};
}

Result<std::uint32_t, StoreError> SqliteMailboxStore::set_senders(const Key32& owner, std::span<const Key32> senders,
                                                                  std::uint64_t now_ms,
                                                                  std::span<const std::uint8_t> source) {
    std::lock_guard lock(mutex_);
    auto& st = *stmts_;
    Transaction tx(st.begin.s, st.commit.s, st.rollback.s);
    if (!tx.began()) return unexpected(internal("begin"));
    auto bind_owner = [&](sqlite3_stmt* s) {
        sqlite3_bind_blob(s, 1, owner.data(), static_cast<int>(owner.size()), SQLITE_STATIC);
    };
    // What the list before holds of this source is given back by the triggers when it goes.
    std::uint64_t own_before = 0;
    {
        ResetGuard g{st.owner_list.s};
        bind_owner(st.owner_list.s);
        const int rc = sqlite3_step(st.owner_list.s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return unexpected(internal("owner"));
        if (rc == SQLITE_ROW && !source.empty()) {
            const void* before = sqlite3_column_blob(st.owner_list.s, 1);
            const auto before_len = static_cast<std::size_t>(sqlite3_column_bytes(st.owner_list.s, 1));
            if (before && before_len == source.size() && std::memcmp(before, source.data(), before_len) == 0)
                own_before = sender_list_bytes(static_cast<std::uint64_t>(sqlite3_column_int64(st.owner_list.s, 0)));
        }
    }
    {
        ResetGuard g{st.clear_senders.s};
        bind_owner(st.clear_senders.s);
        if (sqlite3_step(st.clear_senders.s) != SQLITE_DONE) return unexpected(internal("senders"));
    }
    std::uint32_t listed = 0;
    for (const auto& sender : senders) {
        ResetGuard g{st.add_sender.s};
        bind_owner(st.add_sender.s);
        sqlite3_bind_blob(st.add_sender.s, 2, sender.data(), static_cast<int>(sender.size()), SQLITE_STATIC);
        if (sqlite3_step(st.add_sender.s) != SQLITE_DONE) return unexpected(internal("senders"));
        listed += static_cast<std::uint32_t>(sqlite3_changes(db_));  // a repeated key counts once
    }
    if (listed > 0 && !source.empty()) {
        ResetGuard g{st.source_counted.s};
        sqlite3_bind_blob(st.source_counted.s, 1, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(st.source_counted.s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return unexpected(internal("source"));
        const auto held = rc == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(st.source_counted.s, 0)) : 0;
        // The transaction rolls back: the list before stays, and so does its count.
        if (auto refused = source_refusal(limits_, held - std::min(held, own_before), sender_list_bytes(listed)))
            return unexpected(std::move(*refused));
    }
    {
        ResetGuard g{st.list_owner.s};
        bind_owner(st.list_owner.s);
        sqlite3_bind_int64(st.list_owner.s, 2, to_db_time(now_ms));
        sqlite3_bind_int64(st.list_owner.s, 3, listed);
        if (source.empty())
            sqlite3_bind_null(st.list_owner.s, 4);
        else
            sqlite3_bind_blob(st.list_owner.s, 4, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
        if (sqlite3_step(st.list_owner.s) != SQLITE_DONE) return unexpected(internal("owner"));
    }
    if (!tx.commit()) return unexpected(internal("commit"));
    return listed;
}

}  // namespace yol::relay::server

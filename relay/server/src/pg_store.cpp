#include "yol/relay/server/pg_store.hpp"

#include <libpq-fe.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace yol::relay::server {

using yol::Result;
using yol::unexpected;

namespace {

constexpr int kSchemaVersion = 1;
// Two instances starting at once create the schema one after the other.
constexpr std::int64_t kSchemaLock = 0x796f6c0001;
constexpr std::int64_t kPurgeLock = 0x796f6c0002;

// Tables carry a prefix so the relay can share a database with other things.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE yol_envelopes (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id bytea NOT NULL UNIQUE,
  recipient bytea NOT NULL,
  sender bytea NOT NULL,
  body bytea NOT NULL,
  size bigint NOT NULL,
  created_at bigint NOT NULL,
  expires_at bigint NOT NULL);
CREATE INDEX yol_envelopes_by_recipient ON yol_envelopes (recipient, seq);
CREATE INDEX yol_envelopes_by_expiry ON yol_envelopes (expires_at);
CREATE INDEX yol_envelopes_usage ON yol_envelopes (recipient, expires_at) INCLUDE (size);
CREATE INDEX yol_envelopes_by_sender ON yol_envelopes (recipient, sender, expires_at) INCLUDE (size);
CREATE TABLE yol_totals (id integer PRIMARY KEY CHECK (id = 1), bytes bigint NOT NULL);
INSERT INTO yol_totals VALUES (1, 0);
-- Checks every limit and inserts. status: 0 stored, 1 mailbox full, 2 sender share full,
-- 3 relay full; used_count and used_bytes explain 1 and 2.
CREATE FUNCTION yol_deliver(p_id bytea, p_to bytea, p_from bytea, p_body bytea, p_now bigint, p_expires bigint,
    p_max_envelopes bigint, p_max_bytes bigint, p_check_sender boolean, p_sender_max_envelopes bigint,
    p_sender_max_bytes bigint, p_max_total bigint,
    OUT status integer, OUT used_count bigint, OUT used_bytes bigint)
LANGUAGE plpgsql AS $$
DECLARE
  sz bigint := length(p_body);
BEGIN
  used_count := 0;
  used_bytes := 0;
  SELECT count(*), COALESCE(sum(size), 0)::bigint INTO used_count, used_bytes
    FROM yol_envelopes WHERE recipient = p_to AND expires_at > p_now;
  IF used_count >= p_max_envelopes OR used_bytes + sz > p_max_bytes THEN
    status := 1;
    RETURN;
  END IF;
  IF p_check_sender THEN
    SELECT count(*), COALESCE(sum(size), 0)::bigint INTO used_count, used_bytes
      FROM yol_envelopes WHERE recipient = p_to AND sender = p_from AND expires_at > p_now;
    IF used_count >= p_sender_max_envelopes OR used_bytes + sz > p_sender_max_bytes THEN
      status := 2;
      RETURN;
    END IF;
  END IF;
  UPDATE yol_totals SET bytes = bytes + sz WHERE id = 1 AND bytes + sz <= p_max_total;
  IF NOT FOUND THEN
    status := 3;
    RETURN;
  END IF;
  INSERT INTO yol_envelopes (id, recipient, sender, body, size, created_at, expires_at)
    VALUES (p_id, p_to, p_from, p_body, sz, p_now, p_expires);
  status := 0;
END
$$;
)sql";

constexpr Oid kBytea = 17, kInt8 = 20, kBool = 16, kByteaArray = 1001;

struct Statement {
    const char* name;
    const char* sql;
    std::vector<Oid> types;
};

const Statement kStatements[] = {
    {"lock_totals", "SELECT bytes FROM yol_totals WHERE id = 1 FOR UPDATE", {}},
    {"deliver",
     "SELECT status, used_count, used_bytes FROM yol_deliver($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
     {kBytea, kBytea, kBytea, kBytea, kInt8, kInt8, kInt8, kInt8, kBool, kInt8, kInt8, kInt8}},
    {"sizes", "SELECT size FROM yol_envelopes WHERE recipient = $1 AND expires_at > $2 ORDER BY seq LIMIT $3",
     {kBytea, kInt8, kInt8}},
    {"page",
     "SELECT id, sender, body, created_at FROM yol_envelopes WHERE recipient = $1 AND expires_at > $2"
     " ORDER BY seq LIMIT $3",
     {kBytea, kInt8, kInt8}},
    {"ack",
     "WITH gone AS (DELETE FROM yol_envelopes WHERE recipient = $1 AND id = ANY($2) RETURNING size)"
     " UPDATE yol_totals SET bytes = bytes - COALESCE((SELECT sum(size) FROM gone), 0) WHERE id = 1"
     " RETURNING (SELECT count(*) FROM gone)",
     {kBytea, kByteaArray}},
    {"purge_lock", "SELECT pg_try_advisory_xact_lock($1)", {kInt8}},
    {"purge",
     "WITH gone AS (DELETE FROM yol_envelopes WHERE expires_at <= $1 RETURNING size)"
     " UPDATE yol_totals SET bytes = bytes - COALESCE((SELECT sum(size) FROM gone), 0) WHERE id = 1"
     " RETURNING (SELECT count(*) FROM gone)",
     {kInt8}},
};

struct Res {
    PGresult* r;
    explicit Res(PGresult* res) : r(res) {}
    ~Res() { PQclear(r); }
    Res(const Res&) = delete;
    Res& operator=(const Res&) = delete;
    ExecStatusType status() const { return r ? PQresultStatus(r) : PGRES_FATAL_ERROR; }
    bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }
    std::string sqlstate() const {
        const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        return s ? s : "";
    }
};

// Bound parameters: byte strings and 64-bit integers in binary, arrays in text.
class Params {
public:
    void bytes(const void* data, std::size_t n) {
        values_.push_back(n ? static_cast<const char*>(data) : "");
        lengths_.push_back(static_cast<int>(n));
        formats_.push_back(1);
    }
    void int8(std::int64_t v) {
        std::string& s = storage_.emplace_back(8, '\0');
        for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
        bytes(s.data(), 8);
    }
    void boolean(bool v) {
        std::string& s = storage_.emplace_back(1, v ? '\1' : '\0');
        bytes(s.data(), 1);
    }
    void text(std::string v) {
        std::string& s = storage_.emplace_back(std::move(v));
        values_.push_back(s.c_str());
        lengths_.push_back(0);
        formats_.push_back(0);
    }
    PGresult* exec(PGconn* conn, const char* statement) const {
        return PQexecPrepared(conn, statement, static_cast<int>(values_.size()), values_.data(), lengths_.data(),
                              formats_.data(), 1);
    }

private:
    std::deque<std::string> storage_;  // stable addresses
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

std::int64_t int_at(const PGresult* r, int row, int col) {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
    const int n = PQgetlength(r, row, col);
    std::uint64_t v = 0;
    for (int i = 0; i < n && i < 8; ++i) v = (v << 8) | p[i];
    if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
}

std::int64_t to_db_time(std::uint64_t ms) {
    return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}

std::int64_t to_db_count(std::uint64_t n) { return to_db_time(n); }

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool exec_simple(PGconn* conn, const char* sql) {
    Res r(PQexec(conn, sql));
    return r.ok();
}

bool retryable(const std::string& sqlstate) { return sqlstate == "40P01" || sqlstate == "40001"; }

}  // namespace

PgMailboxStore::PgMailboxStore(pg_conn* conn, MailboxLimits limits) : conn_(conn), limits_(limits) {}

PgMailboxStore::~PgMailboxStore() { PQfinish(conn_); }

Result<std::unique_ptr<PgMailboxStore>, std::string> PgMailboxStore::open(const std::string& uri, MailboxLimits limits) {
    PGconn* conn = PQconnectdb(uri.c_str());
    std::unique_ptr<PgMailboxStore> store(new PgMailboxStore(conn, limits));
    // Messages from libpq name the host and the reason, never the password.
    auto fail = [&](const std::string& what) -> Result<std::unique_ptr<PgMailboxStore>, std::string> {
        return unexpected("postgresql: " + what + ": " + trimmed(PQerrorMessage(conn)));
    };
    if (!conn || PQstatus(conn) != CONNECTION_OK) return fail("cannot connect");
    // The server's notices ("already exists, skipping") are not for the relay's log.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    exec_simple(conn, "SET application_name = 'yol-relay'");

    if (!exec_simple(conn, "BEGIN")) return fail("schema");
    // The lock key is our own constant, not outside input.
    if (!exec_simple(conn, ("SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLock) + ")").c_str()) ||
        !exec_simple(conn, "CREATE TABLE IF NOT EXISTS yol_relay_schema (version integer NOT NULL)")) {
        exec_simple(conn, "ROLLBACK");
        return fail("schema");
    }
    int version = 0;
    {
        Res r(PQexec(conn, "SELECT COALESCE(max(version), 0) FROM yol_relay_schema"));
        if (!r.ok() || PQntuples(r.r) != 1) {
            exec_simple(conn, "ROLLBACK");
            return fail("schema");
        }
        version = std::atoi(PQgetvalue(r.r, 0, 0));
    }
    if (version > kSchemaVersion) {
        exec_simple(conn, "ROLLBACK");
        return unexpected("postgresql: schema " + std::to_string(version) + " is from a newer yol-relay");
    }
    if (version < 1) {
        if (!exec_simple(conn, kSchemaV1) || !exec_simple(conn, "INSERT INTO yol_relay_schema VALUES (1)")) {
            auto failed = fail("schema");
            exec_simple(conn, "ROLLBACK");
            return failed;
        }
    }
    if (!exec_simple(conn, "COMMIT")) return fail("schema");
    if (!store->prepare_all()) return fail("prepare");
    return store;
}

bool PgMailboxStore::prepare_all() {
    for (const auto& s : kStatements) {
        Res r(PQprepare(conn_, s.name, s.sql, static_cast<int>(s.types.size()), s.types.data()));
        if (!r.ok()) return false;
    }
    return true;
}

bool PgMailboxStore::ready() {
    if (PQstatus(conn_) == CONNECTION_OK) return true;
    PQreset(conn_);
    return PQstatus(conn_) == CONNECTION_OK && prepare_all();
}

namespace {

StoreError pg_error(PGconn* conn, const Res& r, const char* what) {
    const std::string state = r.sqlstate();
    // 53100: disk full; 53xxx: out of resources.
    const auto kind = state == "53100" ? StoreError::Kind::StorageFull : StoreError::Kind::Internal;
    std::string detail = std::string(what) + ": " + trimmed(PQerrorMessage(conn));
    if (!state.empty()) detail += " [" + state + "]";
    return StoreError{kind, detail};
}

StoreError plain_error(PGconn* conn, const char* what) {
    return StoreError{StoreError::Kind::Internal, std::string(what) + ": " + trimmed(PQerrorMessage(conn))};
}

}  // namespace

Result<StoredEnvelope, StoreError> PgMailboxStore::deliver(const Key32& from, const Key32& to,
                                                           std::span<const std::uint8_t> envelope,
                                                           std::uint64_t now_ms) {
    Delivery d{from, to, Bytes(envelope.begin(), envelope.end()), now_ms};
    auto out = deliver_batch(std::span<const Delivery>(&d, 1));
    return std::move(out.front());
}

std::vector<DeliverOutcome> PgMailboxStore::deliver_batch(std::span<const Delivery> batch) {
    if (batch.empty()) return {};
    std::lock_guard lock(mutex_);
    auto out = deliver_batch_locked(batch);
    // A deadlock or serialisation failure ends the transaction; it goes through on a retry.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool retry = std::any_of(out.begin(), out.end(), [](const DeliverOutcome& o) {
            return !o && o.error().kind == StoreError::Kind::Internal &&
                   (o.error().detail.ends_with("[40P01]") || o.error().detail.ends_with("[40001]"));
        });
        if (!retry) break;
        out = deliver_batch_locked(batch);
    }
    return out;
}

std::vector<DeliverOutcome> PgMailboxStore::deliver_batch_locked(std::span<const Delivery> batch) {
    std::vector<DeliverOutcome> out;
    out.reserve(batch.size());
    auto fail_all = [&](const StoreError& e) {
        out.clear();
        for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(unexpected(e));
        return out;
    };
    if (!ready()) return fail_all(plain_error(conn_, "connect"));
    {
        Res begin(PQexec(conn_, "BEGIN"));
        if (!begin.ok()) return fail_all(pg_error(conn_, begin, "begin"));
    }
    // Every delivering transaction takes this row first: one order of locks, no deadlock, and
    // the usage each check reads is what the others committed.
    {
        Res totals(PQexecPrepared(conn_, "lock_totals", 0, nullptr, nullptr, nullptr, 1));
        if (!totals.ok()) {
            const StoreError e = pg_error(conn_, totals, "lock");
            exec_simple(conn_, "ROLLBACK");
            return fail_all(e);
        }
    }
    const auto lifetime = static_cast<std::uint64_t>(limits_.lifetime.count());
    for (const auto& d : batch) {
        StoredEnvelope stored;
        randombytes_buf(stored.id.data(), stored.id.size());
        stored.from = d.from;
        stored.created_at = d.now_ms;
        const std::uint64_t expires = d.now_ms + lifetime < d.now_ms ? UINT64_MAX : d.now_ms + lifetime;
        Params p;
        p.bytes(stored.id.data(), stored.id.size());
        p.bytes(d.to.data(), d.to.size());
        p.bytes(d.from.data(), d.from.size());
        p.bytes(d.envelope.data(), d.envelope.size());
        p.int8(to_db_time(d.now_ms));
        p.int8(to_db_time(expires));
        p.int8(to_db_count(limits_.max_envelopes));
        p.int8(to_db_count(limits_.max_bytes));
        p.boolean(limits_.sender_share_percent < 100);
        p.int8(to_db_count(limits_.sender_max_envelopes()));
        p.int8(to_db_count(limits_.sender_max_bytes()));
        p.int8(to_db_count(limits_.max_total_bytes));
        Res r(p.exec(conn_, "deliver"));
        if (!r.ok() || PQntuples(r.r) != 1) {
            // The transaction is over: nothing of this batch was stored.
            const StoreError e = pg_error(conn_, r, "deliver");
            exec_simple(conn_, "ROLLBACK");
            return fail_all(e);
        }
        const auto status = int_at(r.r, 0, 0);
        const auto count = static_cast<std::uint64_t>(int_at(r.r, 0, 1));
        const auto bytes = static_cast<std::uint64_t>(int_at(r.r, 0, 2));
        std::optional<StoreError> refused;
        if (status == 1) refused = mailbox_refusal(limits_, count, bytes, d.envelope.size());
        if (status == 2) refused = sender_share_refusal(limits_, count, bytes, d.envelope.size());
        if (status == 3) refused = total_refusal(limits_, limits_.max_total_bytes, d.envelope.size());
        if (status != 0) {
            out.push_back(unexpected(refused.value_or(StoreError{StoreError::Kind::MailboxFull, "mailbox is full"})));
            continue;
        }
        stored.envelope = d.envelope;
        out.push_back(std::move(stored));
    }
    Res commit(PQexec(conn_, "COMMIT"));
    if (!commit.ok() || std::strcmp(PQcmdStatus(commit.r), "COMMIT") != 0) {
        const StoreError e = commit.ok() ? plain_error(conn_, "commit") : pg_error(conn_, commit, "commit");
        for (auto& o : out)
            if (o) o = unexpected(e);
    }
    return out;
}

Result<FetchPage, StoreError> PgMailboxStore::fetch(const Key32& owner, std::uint32_t limit, std::uint64_t now_ms,
                                                    const FetchFit& fit) {
    std::lock_guard lock(mutex_);
    if (!ready()) return unexpected(plain_error(conn_, "connect"));
    // One snapshot for the sizes and the bodies.
    {
        Res begin(PQexec(conn_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
        if (!begin.ok()) return unexpected(pg_error(conn_, begin, "begin"));
    }
    struct EndRead {
        PGconn* c;
        ~EndRead() { exec_simple(c, "COMMIT"); }
    } end_read{conn_};

    Params p;
    p.bytes(owner.data(), owner.size());
    p.int8(to_db_time(now_ms));
    p.int8(static_cast<std::int64_t>(limit) + 1);  // one past the limit tells whether more wait
    Res sizes_res(p.exec(conn_, "sizes"));
    if (!sizes_res.ok()) return unexpected(pg_error(conn_, sizes_res, "fetch"));
    std::vector<std::size_t> sizes;
    for (int i = 0; i < PQntuples(sizes_res.r); ++i) sizes.push_back(static_cast<std::size_t>(int_at(sizes_res.r, i, 0)));
    const auto [take, has_more] = plan_page(sizes, limit, fit);

    FetchPage page;
    page.has_more = has_more;
    if (take == 0) return page;
    Params q;
    q.bytes(owner.data(), owner.size());
    q.int8(to_db_time(now_ms));
    q.int8(static_cast<std::int64_t>(take));
    Res rows(q.exec(conn_, "page"));
    if (!rows.ok()) return unexpected(pg_error(conn_, rows, "fetch"));
    page.envelopes.reserve(take);
    for (int i = 0; i < PQntuples(rows.r); ++i) {
        StoredEnvelope e;
        if (PQgetlength(rows.r, i, 0) != static_cast<int>(e.id.size()) ||
            PQgetlength(rows.r, i, 1) != static_cast<int>(e.from.size()) || PQgetlength(rows.r, i, 3) != 8)
            return unexpected(StoreError{StoreError::Kind::Internal, "fetch: stored row has a malformed id or key"});
        std::memcpy(e.id.data(), PQgetvalue(rows.r, i, 0), e.id.size());
        std::memcpy(e.from.data(), PQgetvalue(rows.r, i, 1), e.from.size());
        const auto* body = reinterpret_cast<const std::uint8_t*>(PQgetvalue(rows.r, i, 2));
        e.envelope.assign(body, body + PQgetlength(rows.r, i, 2));
        e.created_at = static_cast<std::uint64_t>(int_at(rows.r, i, 3));
        page.envelopes.push_back(std::move(e));
    }
    return page;
}

Result<std::uint32_t, StoreError> PgMailboxStore::ack(const Key32& owner, std::span<const EnvelopeId> ids) {
    std::lock_guard lock(mutex_);
    if (ids.empty()) return 0u;
    if (!ready()) return unexpected(plain_error(conn_, "connect"));
    // A text array of hex byte strings: {"\\x00ff...", ...}; sorted, so concurrent acks lock
    // rows in one order.
    std::vector<EnvelopeId> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    std::string array = "{";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        array += i ? ",\"\\\\x" : "\"\\\\x";
        for (std::uint8_t b : sorted[i]) {
            array.push_back(kHex[b >> 4]);
            array.push_back(kHex[b & 0x0F]);
        }
        array += '"';
    }
    array += '}';
    for (int attempt = 0;; ++attempt) {
        Params p;
        p.bytes(owner.data(), owner.size());
        p.text(array);
        Res r(p.exec(conn_, "ack"));
        if (r.ok() && PQntuples(r.r) == 1) return static_cast<std::uint32_t>(int_at(r.r, 0, 0));
        if (attempt < 3 && retryable(r.sqlstate())) continue;
        return unexpected(pg_error(conn_, r, "ack"));
    }
}

Result<std::uint64_t, StoreError> PgMailboxStore::purge_expired(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (!ready()) return unexpected(plain_error(conn_, "connect"));
    for (int attempt = 0;; ++attempt) {
        {
            Res begin(PQexec(conn_, "BEGIN"));
            if (!begin.ok()) return unexpected(pg_error(conn_, begin, "begin"));
        }
        Params l;
        l.int8(kPurgeLock);
        Res got(l.exec(conn_, "purge_lock"));
        if (!got.ok() || PQntuples(got.r) != 1) {
            const StoreError e = pg_error(conn_, got, "purge");
            exec_simple(conn_, "ROLLBACK");
            return unexpected(e);
        }
        if (PQgetvalue(got.r, 0, 0)[0] == 0) {  // another instance is purging
            exec_simple(conn_, "ROLLBACK");
            return std::uint64_t{0};
        }
        Params p;
        p.int8(to_db_time(now_ms));
        Res r(p.exec(conn_, "purge"));
        if (r.ok() && PQntuples(r.r) == 1) {
            const auto purged = static_cast<std::uint64_t>(int_at(r.r, 0, 0));
            Res commit(PQexec(conn_, "COMMIT"));
            if (commit.ok()) return purged;
            if (attempt < 3 && retryable(commit.sqlstate())) continue;
            return unexpected(pg_error(conn_, commit, "commit"));
        }
        const StoreError e = pg_error(conn_, r, "purge");
        const bool again = attempt < 3 && retryable(r.sqlstate());
        exec_simple(conn_, "ROLLBACK");
        if (again) continue;
        return unexpected(e);
    }
}

}  // namespace yol::relay::server

/*
 * Stores envelopes per recipient in PostgreSQL over one libpq connection, and checks the mailbox,
 * sender, source and total limits inside SQL functions so that several instances can share a
 * database. Opening runs the pending schema steps, prepares the statements and claims a shard of
 * the storage counters. After that a request takes the mutex, makes sure the connection is up,
 * binds parameters in placeholder order, runs a prepared statement and decodes its binary result.
 * Deliveries add to the counters; acks and the purge give back what the deleted rows held. A
 * delivery, ack, purge or owner update ended by a deadlock or serialisation failure is run again a
 * few times.
 */
#include "yol/relay/server/pg_store.hpp"
#include "yol/relay/server/pg_sqlstate.hpp"

#include <libpq-fe.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <cstdlib>
#include <utility>

namespace yol::relay::server {

using yol::Result;
using yol::unexpected;

namespace {

// Must equal the last entry of the steps table in open(). If a step 6 were added there and this
// stayed 5, the first start would upgrade the database and the next would refuse it as too new. A
// change to the tables needs a new step, because databases already past an old step do not run it
// again.
constexpr int kSchemaVersion = 5;
// Two instances starting at once create the schema one after the other.
constexpr std::int64_t kSchemaLock = 0x796f6c0001;
// Held for one purge transaction. The mailbox locks inside the SQL functions use the two-integer
// form of advisory locks, which PostgreSQL keeps apart from single 64-bit keys such as this one,
// so the two kinds cannot collide.
constexpr std::int64_t kPurgeLock = 0x796f6c0002;
// Session locks kShardLockBase + 1 … + kShards: which shard of the totals a connection owns.
constexpr std::int64_t kShardLockBase = 0x796f6c0100;
// The schema text creates rows 1 to 16 in yol_totals and yol_unclaimed with literal numbers.
// Raising this value alone would hand out shards that have no row to update, so it has to change
// together with a schema step that adds the rows.
constexpr int kShards = 16;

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

// Version 2: the storage total kept in shards, so that instances do not queue behind one row
// (and its commit) for every delivery. Each connection owns a shard; a shard's row holds the
// bytes stored through it and an allowance, and the allowances add up to the cap they were
// made for, so no shard above its allowance means the relay within its cap. A shard short of
// allowance takes some from shards nobody holds at that moment. Each envelope remembers its
// shard, so acks and the purge give back to the row that counted it. Deliveries take a
// per-mailbox lock, which keeps mailbox and sender limits exact across instances, and a whole
// batch is one statement.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE yol_totals DROP CONSTRAINT IF EXISTS yol_totals_id_check;
ALTER TABLE yol_totals ADD COLUMN allowance bigint NOT NULL DEFAULT 0;
ALTER TABLE yol_totals ADD COLUMN cap bigint NOT NULL DEFAULT -1;
INSERT INTO yol_totals (id, bytes) SELECT g, 0 FROM generate_series(2, 16) g;
ALTER TABLE yol_envelopes ADD COLUMN shard integer NOT NULL DEFAULT 1;
-- What each mailbox and each sender in it holds, kept with every insert and delete, so a
-- delivery checks its limits without reading the mailbox. Expired envelopes count until the
-- purge removes them: only a check that finds no room looks at the envelopes themselves.
CREATE TABLE yol_mailboxes (recipient bytea PRIMARY KEY, envelopes bigint NOT NULL, bytes bigint NOT NULL);
CREATE TABLE yol_senders (recipient bytea NOT NULL, sender bytea NOT NULL, envelopes bigint NOT NULL,
  bytes bigint NOT NULL, PRIMARY KEY (recipient, sender));
INSERT INTO yol_mailboxes SELECT recipient, count(*), sum(size) FROM yol_envelopes GROUP BY recipient;
INSERT INTO yol_senders SELECT recipient, sender, count(*), sum(size) FROM yol_envelopes GROUP BY recipient, sender;
DROP INDEX IF EXISTS yol_envelopes_usage;
-- Takes envelopes out (ids of one owner, or every expired one when p_owner is null) and gives
-- their room back to the shards, mailboxes and senders that counted them; the count taken.
CREATE FUNCTION yol_take_out(p_owner bytea, p_ids bytea[], p_expired_at bigint) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  taken bigint;
BEGIN
  -- An ack waits for deliveries into its mailbox, as they wait for each other.
  IF p_owner IS NOT NULL THEN
    PERFORM pg_advisory_xact_lock(2036231276, ('x' || encode(substring(p_owner FROM 1 FOR 4), 'hex'))::bit(32)::integer);
  END IF;
  CREATE TEMP TABLE IF NOT EXISTS yol_gone (recipient bytea, sender bytea, shard integer, size bigint) ON COMMIT DELETE ROWS;
  WITH gone AS (
    DELETE FROM yol_envelopes
     WHERE (p_owner IS NOT NULL AND recipient = p_owner AND id = ANY(p_ids))
        OR (p_owner IS NULL AND expires_at <= p_expired_at)
    RETURNING recipient, sender, shard, size)
  INSERT INTO yol_gone SELECT * FROM gone;
  GET DIAGNOSTICS taken = ROW_COUNT;
  IF taken = 0 THEN
    RETURN 0;
  END IF;
  UPDATE yol_totals t SET bytes = t.bytes - g.s
    FROM (SELECT shard, sum(size) AS s FROM yol_gone GROUP BY shard ORDER BY shard) g WHERE t.id = g.shard;
  UPDATE yol_mailboxes m SET envelopes = m.envelopes - g.n, bytes = m.bytes - g.s
    FROM (SELECT recipient, count(*) AS n, sum(size) AS s FROM yol_gone GROUP BY recipient) g
   WHERE m.recipient = g.recipient;
  UPDATE yol_senders x SET envelopes = x.envelopes - g.n, bytes = x.bytes - g.s
    FROM (SELECT recipient, sender, count(*) AS n, sum(size) AS s FROM yol_gone GROUP BY recipient, sender) g
   WHERE x.recipient = g.recipient AND x.sender = g.sender;
  -- Counters of emptied mailboxes go, so made-up recipients leave nothing behind.
  DELETE FROM yol_senders x USING (SELECT DISTINCT recipient, sender FROM yol_gone) g
   WHERE x.recipient = g.recipient AND x.sender = g.sender AND x.envelopes <= 0;
  DELETE FROM yol_mailboxes m USING (SELECT DISTINCT recipient FROM yol_gone) g
   WHERE m.recipient = g.recipient AND m.envelopes <= 0;
  DELETE FROM yol_gone;
  RETURN taken;
END
$$;
-- Room for p_size more in shard p_shard, within p_cap; false when there is none to be had.
CREATE FUNCTION yol_grow_allowance(p_shard bigint, p_size bigint, p_cap bigint) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
  total bigint;
  shards integer;
  spare bigint;
  need bigint;
  take bigint;
  r record;
BEGIN
  IF EXISTS (SELECT 1 FROM yol_totals WHERE cap <> p_cap) THEN
    -- First use, or the cap changed: share it out afresh while holding every shard.
    PERFORM 1 FROM yol_totals ORDER BY id FOR UPDATE;
    SELECT sum(bytes), count(*) INTO total, shards FROM yol_totals;
    spare := greatest(p_cap - total, 0);
    UPDATE yol_totals SET cap = p_cap,
      allowance = bytes + spare / shards + CASE WHEN id = p_shard THEN spare % shards ELSE 0 END;
  END IF;
  SELECT bytes + p_size - allowance INTO need FROM yol_totals WHERE id = p_shard FOR UPDATE;
  FOR r IN SELECT id, allowance - bytes AS free FROM yol_totals
             WHERE id <> p_shard AND allowance > bytes ORDER BY id FOR UPDATE SKIP LOCKED LOOP
    EXIT WHEN need <= 0;
    -- Half of what a shard has spare, so the next delivery here finds room at once.
    take := least(r.free, greatest(need, r.free / 2));
    UPDATE yol_totals SET allowance = allowance - take WHERE id = r.id;
    UPDATE yol_totals SET allowance = allowance + take WHERE id = p_shard;
    need := need - take;
  END LOOP;
  RETURN need <= 0;
END
$$;
-- Checks every limit and inserts, for each delivery of a batch in turn. status: 0 stored,
-- 1 mailbox full, 2 sender share full, 3 relay full; used_count and used_bytes explain 1 and 2.
CREATE FUNCTION yol_deliver_batch(p_ids bytea[], p_to bytea[], p_from bytea[], p_bodies bytea[], p_now bigint[],
    p_expires bigint[], p_max_envelopes bigint, p_max_bytes bigint, p_check_sender boolean,
    p_sender_max_envelopes bigint, p_sender_max_bytes bigint, p_max_total bigint, p_shard bigint)
RETURNS TABLE (status integer, used_count bigint, used_bytes bigint)
LANGUAGE plpgsql AS $$
DECLARE
  sz bigint;
  mailbox integer;
BEGIN
  -- One writer per mailbox across instances, locks taken in one order.
  FOR mailbox IN SELECT DISTINCT ('x' || encode(substring(t FROM 1 FOR 4), 'hex'))::bit(32)::integer
                   FROM unnest(p_to) t ORDER BY 1 LOOP
    PERFORM pg_advisory_xact_lock(2036231276, mailbox);
  END LOOP;
  FOR i IN 1 .. coalesce(array_length(p_ids, 1), 0) LOOP
    sz := length(p_bodies[i]);
    SELECT m.envelopes, m.bytes INTO used_count, used_bytes FROM yol_mailboxes m WHERE m.recipient = p_to[i];
    IF NOT FOUND THEN
      used_count := 0;
      used_bytes := 0;
    END IF;
    IF used_count >= p_max_envelopes OR used_bytes + sz > p_max_bytes THEN
      SELECT count(*), COALESCE(sum(size), 0)::bigint INTO used_count, used_bytes
        FROM yol_envelopes WHERE recipient = p_to[i] AND expires_at > p_now[i];
      IF used_count >= p_max_envelopes OR used_bytes + sz > p_max_bytes THEN
        status := 1;
        RETURN NEXT;
        CONTINUE;
      END IF;
    END IF;
    IF p_check_sender THEN
      SELECT x.envelopes, x.bytes INTO used_count, used_bytes FROM yol_senders x
       WHERE x.recipient = p_to[i] AND x.sender = p_from[i];
      IF NOT FOUND THEN
        used_count := 0;
        used_bytes := 0;
      END IF;
      IF used_count >= p_sender_max_envelopes OR used_bytes + sz > p_sender_max_bytes THEN
        SELECT count(*), COALESCE(sum(size), 0)::bigint INTO used_count, used_bytes
          FROM yol_envelopes WHERE recipient = p_to[i] AND sender = p_from[i] AND expires_at > p_now[i];
        IF used_count >= p_sender_max_envelopes OR used_bytes + sz > p_sender_max_bytes THEN
          status := 2;
          RETURN NEXT;
          CONTINUE;
        END IF;
      END IF;
    END IF;
    used_count := 0;
    used_bytes := 0;
    UPDATE yol_totals SET bytes = bytes + sz WHERE id = p_shard AND cap = p_max_total AND bytes + sz <= allowance;
    IF NOT FOUND THEN
      IF NOT yol_grow_allowance(p_shard, sz, p_max_total) THEN
        status := 3;
        RETURN NEXT;
        CONTINUE;
      END IF;
      UPDATE yol_totals SET bytes = bytes + sz WHERE id = p_shard;
    END IF;
    INSERT INTO yol_envelopes (id, recipient, sender, body, size, created_at, expires_at, shard)
      VALUES (p_ids[i], p_to[i], p_from[i], p_bodies[i], sz, p_now[i], p_expires[i], p_shard);
    INSERT INTO yol_mailboxes AS m VALUES (p_to[i], 1, sz)
      ON CONFLICT (recipient) DO UPDATE SET envelopes = m.envelopes + 1, bytes = m.bytes + sz;
    INSERT INTO yol_senders AS x VALUES (p_to[i], p_from[i], 1, sz)
      ON CONFLICT (recipient, sender) DO UPDATE SET envelopes = x.envelopes + 1, bytes = x.bytes + sz;
    status := 0;
    RETURN NEXT;
  END LOOP;
END
$$;
)sql";

// Version 3: mailbox owners and their lists of senders. Each envelope keeps its kind (0 plain,
// 1 from a sender its mailbox's list does not name, 2 to a mailbox whose owner never connected)
// and its source network; what strangers hold per mailbox, what unclaimed mailboxes hold in all
// and what each source holds are counters kept with every insert and delete.
constexpr const char* kSchemaV3 = R"sql(
ALTER TABLE yol_envelopes ADD COLUMN kind integer NOT NULL DEFAULT 0;
ALTER TABLE yol_envelopes ADD COLUMN source bytea;
ALTER TABLE yol_mailboxes ADD COLUMN stranger_envelopes bigint NOT NULL DEFAULT 0;
ALTER TABLE yol_mailboxes ADD COLUMN stranger_bytes bigint NOT NULL DEFAULT 0;
-- Counted per shard of the totals, so that instances never wait for each other on one row; a
-- check adds the shards up, so deliveries in flight on other instances can pass it together.
CREATE TABLE yol_sources (source bytea NOT NULL, shard integer NOT NULL, bytes bigint NOT NULL,
  PRIMARY KEY (source, shard));
CREATE TABLE yol_unclaimed (id integer PRIMARY KEY, bytes bigint NOT NULL);
INSERT INTO yol_unclaimed SELECT g, 0 FROM generate_series(1, 16) g;
CREATE TABLE yol_owners (owner bytea PRIMARY KEY, seen_at bigint NOT NULL, listed integer NOT NULL);
CREATE INDEX yol_owners_by_seen ON yol_owners (seen_at);
CREATE TABLE yol_accepted (owner bytea NOT NULL, sender bytea NOT NULL, PRIMARY KEY (owner, sender));
-- Mailboxes reached before owners were kept: their owners count as seen.
INSERT INTO yol_owners SELECT recipient, (extract(epoch FROM now()) * 1000)::bigint, 0 FROM yol_mailboxes;
DROP FUNCTION yol_deliver_batch(bytea[], bytea[], bytea[], bytea[], bigint[], bigint[], bigint, bigint, boolean,
  bigint, bigint, bigint, bigint);
CREATE OR REPLACE FUNCTION yol_take_out(p_owner bytea, p_ids bytea[], p_expired_at bigint) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  taken bigint;
BEGIN
  -- An ack waits for deliveries into its mailbox, as they wait for each other.
  IF p_owner IS NOT NULL THEN
    PERFORM pg_advisory_xact_lock(2036231276, ('x' || encode(substring(p_owner FROM 1 FOR 4), 'hex'))::bit(32)::integer);
  END IF;
  CREATE TEMP TABLE IF NOT EXISTS yol_gone3 (recipient bytea, sender bytea, shard integer, size bigint, kind integer,
    source bytea) ON COMMIT DELETE ROWS;
  WITH gone AS (
    DELETE FROM yol_envelopes
     WHERE (p_owner IS NOT NULL AND recipient = p_owner AND id = ANY(p_ids))
        OR (p_owner IS NULL AND expires_at <= p_expired_at)
    RETURNING recipient, sender, shard, size, kind, source)
  INSERT INTO yol_gone3 SELECT * FROM gone;
  GET DIAGNOSTICS taken = ROW_COUNT;
  IF taken = 0 THEN
    RETURN 0;
  END IF;
  UPDATE yol_totals t SET bytes = t.bytes - g.s
    FROM (SELECT shard, sum(size) AS s FROM yol_gone3 GROUP BY shard ORDER BY shard) g WHERE t.id = g.shard;
  UPDATE yol_mailboxes m SET envelopes = m.envelopes - g.n, bytes = m.bytes - g.s,
      stranger_envelopes = m.stranger_envelopes - g.sn, stranger_bytes = m.stranger_bytes - g.ss
    FROM (SELECT recipient, count(*) AS n, sum(size) AS s, count(*) FILTER (WHERE kind = 1) AS sn,
                 COALESCE(sum(size) FILTER (WHERE kind = 1), 0) AS ss
            FROM yol_gone3 GROUP BY recipient) g
   WHERE m.recipient = g.recipient;
  UPDATE yol_senders x SET envelopes = x.envelopes - g.n, bytes = x.bytes - g.s
    FROM (SELECT recipient, sender, count(*) AS n, sum(size) AS s FROM yol_gone3 GROUP BY recipient, sender) g
   WHERE x.recipient = g.recipient AND x.sender = g.sender;
  UPDATE yol_unclaimed u SET bytes = u.bytes - g.s
    FROM (SELECT shard, sum(size) AS s FROM yol_gone3 WHERE kind = 2 GROUP BY shard ORDER BY shard) g
   WHERE u.id = g.shard;
  UPDATE yol_sources x SET bytes = x.bytes - g.s
    FROM (SELECT source, shard, sum(size) AS s FROM yol_gone3 WHERE source IS NOT NULL GROUP BY source, shard
          ORDER BY source, shard) g
   WHERE x.source = g.source AND x.shard = g.shard;
  -- Counters of emptied mailboxes and sources go, so made-up recipients leave nothing behind.
  DELETE FROM yol_senders x USING (SELECT DISTINCT recipient, sender FROM yol_gone3) g
   WHERE x.recipient = g.recipient AND x.sender = g.sender AND x.envelopes <= 0;
  DELETE FROM yol_mailboxes m USING (SELECT DISTINCT recipient FROM yol_gone3) g
   WHERE m.recipient = g.recipient AND m.envelopes <= 0;
  DELETE FROM yol_sources x USING (SELECT DISTINCT source, shard FROM yol_gone3 WHERE source IS NOT NULL) g
   WHERE x.source = g.source AND x.shard = g.shard AND x.bytes <= 0;
  DELETE FROM yol_gone3;
  RETURN taken;
END
$$;
-- Checks every limit and inserts, for each delivery of a batch in turn. p_limits, by position:
-- 1-4 mailbox envelopes, mailbox bytes, sender envelopes, sender bytes (sender -1: no check);
-- 5-8 the same for a mailbox whose owner never connected; 9-10 strangers' envelopes and bytes;
-- 11 unclaimed bytes in all; 12 bytes per source; 13 the storage cap.
-- status: 0 stored, 1 mailbox full, 2 sender share full, 3 relay full, 4 strangers' part full,
-- 5 unclaimed storage full, 6 source quota full; used_count and used_bytes explain 1, 2, 4 and 6.
CREATE FUNCTION yol_deliver_batch(p_ids bytea[], p_to bytea[], p_from bytea[], p_bodies bytea[], p_now bigint[],
    p_expires bigint[], p_unclaimed_expires bigint[], p_sources bytea[], p_limits bigint[], p_shard bigint)
RETURNS TABLE (status integer, used_count bigint, used_bytes bigint, kind integer)
LANGUAGE plpgsql AS $$
DECLARE
  sz bigint;
  mailbox integer;
  listed integer;
  lim integer;
  src bytea;
BEGIN
  -- One writer per mailbox across instances, locks taken in one order.
  FOR mailbox IN SELECT DISTINCT ('x' || encode(substring(t FROM 1 FOR 4), 'hex'))::bit(32)::integer
                   FROM unnest(p_to) t ORDER BY 1 LOOP
    PERFORM pg_advisory_xact_lock(2036231276, mailbox);
  END LOOP;
  FOR i IN 1 .. coalesce(array_length(p_ids, 1), 0) LOOP
    sz := length(p_bodies[i]);
    src := CASE WHEN length(p_sources[i]) > 0 THEN p_sources[i] END;
    SELECT o.listed INTO listed FROM yol_owners o WHERE o.owner = p_to[i];
    IF NOT FOUND THEN
      kind := 2;
    ELSIF listed > 0 AND NOT EXISTS (SELECT 1 FROM yol_accepted a WHERE a.owner = p_to[i] AND a.sender = p_from[i]) THEN
      kind := 1;
    ELSE
      kind := 0;
    END IF;
    lim := CASE WHEN kind = 2 THEN 4 ELSE 0 END;
    SELECT m.envelopes, m.bytes INTO used_count, used_bytes FROM yol_mailboxes m WHERE m.recipient = p_to[i];
    IF NOT FOUND THEN
      used_count := 0;
      used_bytes := 0;
    END IF;
    IF used_count >= p_limits[lim + 1] OR used_bytes + sz > p_limits[lim + 2] THEN
      SELECT count(*), COALESCE(sum(size), 0)::bigint INTO used_count, used_bytes
        FROM yol_envelopes WHERE recipient = p_to[i] AND expires_at > p_now[i];
      IF used_count >= p_limits[lim + 1] OR used_bytes + sz > p_limits[lim + 2] THEN
        status := 1;
        RETURN NEXT;
        CONTINUE;
      END IF;
    END IF;
    IF kind = 1 THEN
      SELECT m.stranger_envelopes, m.stranger_bytes INTO used_count, used_bytes FROM yol_mailboxes m
       WHERE m.recipient = p_to[i];
      IF NOT FOUND THEN
        used_count := 0;
        used_bytes := 0;
      END IF;
      IF used_count >= p_limits[9] OR used_bytes + sz > p_limits[10] THEN
        SELECT count(*), COALESCE(sum(e.size), 0)::bigint INTO used_count, used_bytes
          FROM yol_envelopes e WHERE e.recipient = p_to[i] AND e.kind = 1 AND e.expires_at > p_now[i];
        IF used_count >= p_limits[9] OR used_bytes + sz > p_limits[10] THEN
          status := 4;
          RETURN NEXT;
          CONTINUE;
        END IF;
      END IF;
    END IF;
    IF p_limits[lim + 3] >= 0 THEN
      SELECT x.envelopes, x.bytes INTO used_count, used_bytes FROM yol_senders x
       WHERE x.recipient = p_to[i] AND x.sender = p_from[i];
      IF NOT FOUND THEN
        used_count := 0;
        used_bytes := 0;
      END IF;
      IF used_count >= p_limits[lim + 3] OR used_bytes + sz > p_limits[lim + 4] THEN
        SELECT count(*), COALESCE(sum(size), 0)::bigint INTO used_count, used_bytes
          FROM yol_envelopes WHERE recipient = p_to[i] AND sender = p_from[i] AND expires_at > p_now[i];
        IF used_count >= p_limits[lim + 3] OR used_bytes + sz > p_limits[lim + 4] THEN
          status := 2;
          RETURN NEXT;
          CONTINUE;
        END IF;
      END IF;
    END IF;
    used_count := 0;
    used_bytes := 0;
    IF kind = 2 THEN
      SELECT COALESCE(sum(u.bytes), 0)::bigint INTO used_bytes FROM yol_unclaimed u;
      IF used_bytes + sz > p_limits[11] THEN
        status := 5;
        RETURN NEXT;
        CONTINUE;
      END IF;
    END IF;
    IF src IS NOT NULL THEN
      SELECT COALESCE(sum(x.bytes), 0)::bigint INTO used_bytes FROM yol_sources x WHERE x.source = src;
      IF used_bytes + sz > p_limits[12] THEN
        status := 6;
        RETURN NEXT;
        CONTINUE;
      END IF;
    END IF;
    used_bytes := 0;
    UPDATE yol_totals SET bytes = bytes + sz WHERE id = p_shard AND cap = p_limits[13] AND bytes + sz <= allowance;
    IF NOT FOUND THEN
      IF NOT yol_grow_allowance(p_shard, sz, p_limits[13]) THEN
        status := 3;
        RETURN NEXT;
        CONTINUE;
      END IF;
      UPDATE yol_totals SET bytes = bytes + sz WHERE id = p_shard;
    END IF;
    IF kind = 2 THEN
      UPDATE yol_unclaimed SET bytes = bytes + sz WHERE id = p_shard;
    END IF;
    IF src IS NOT NULL THEN
      INSERT INTO yol_sources AS x VALUES (src, p_shard, sz)
        ON CONFLICT (source, shard) DO UPDATE SET bytes = x.bytes + sz;
    END IF;
    INSERT INTO yol_envelopes (id, recipient, sender, body, size, created_at, expires_at, shard, kind, source)
      VALUES (p_ids[i], p_to[i], p_from[i], p_bodies[i], sz, p_now[i],
              CASE WHEN kind = 2 THEN p_unclaimed_expires[i] ELSE p_expires[i] END, p_shard, kind, src);
    INSERT INTO yol_mailboxes AS m VALUES (p_to[i], 1, sz, (kind = 1)::integer, CASE WHEN kind = 1 THEN sz ELSE 0 END)
      ON CONFLICT (recipient) DO UPDATE SET envelopes = m.envelopes + 1, bytes = m.bytes + sz,
        stranger_envelopes = m.stranger_envelopes + (kind = 1)::integer,
        stranger_bytes = m.stranger_bytes + CASE WHEN kind = 1 THEN sz ELSE 0 END;
    INSERT INTO yol_senders AS x VALUES (p_to[i], p_from[i], 1, sz)
      ON CONFLICT (recipient, sender) DO UPDATE SET envelopes = x.envelopes + 1, bytes = x.bytes + sz;
    status := 0;
    RETURN NEXT;
  END LOOP;
END
$$;
)sql";

// Which instance holds each device's link, so a delivery taken elsewhere can ring it there.
constexpr const char* kSchemaV4 = R"sql(
CREATE TABLE yol_links (device bytea PRIMARY KEY, channel text NOT NULL);
)sql";

// Version 5: each list of senders counts against the source network that set it, in shard 0 of
// that source's counters (the envelopes use shards 1 and up): each list remembers its source, so
// a new list, a dropped one and a forgotten owner give its bytes back there. Lists from before
// have no source and count against none until their owner replaces them.
constexpr const char* kSchemaV5 = R"sql(
ALTER TABLE yol_owners ADD COLUMN source bytea;
-- status: 0 set, 6 source quota full (the list before stays); kept is how many distinct keys the
-- new list holds, held what its source holds without the owner's list before.
CREATE FUNCTION yol_set_senders(p_owner bytea, p_senders bytea[], p_now bigint, p_source bytea,
    p_max_source bigint, p_key_bytes bigint)
RETURNS TABLE (status integer, kept integer, held bigint)
LANGUAGE plpgsql AS $$
DECLARE
  src bytea := CASE WHEN length(p_source) > 0 THEN p_source END;
  before_listed integer;
  before_source bytea;
BEGIN
  -- One writer per mailbox, as for its deliveries: two lists from one owner never cross.
  PERFORM pg_advisory_xact_lock(2036231276, ('x' || encode(substring(p_owner FROM 1 FOR 4), 'hex'))::bit(32)::integer);
  SELECT o.listed, o.source INTO before_listed, before_source FROM yol_owners o WHERE o.owner = p_owner;
  SELECT count(DISTINCT s)::integer INTO kept FROM unnest(p_senders) s;
  held := 0;
  IF src IS NOT NULL AND kept > 0 THEN
    SELECT COALESCE(sum(x.bytes), 0)::bigint INTO held FROM yol_sources x WHERE x.source = src;
    IF before_source = src THEN
      held := greatest(held - before_listed::bigint * p_key_bytes, 0);
    END IF;
    IF held + kept::bigint * p_key_bytes > p_max_source THEN
      status := 6;
      RETURN NEXT;
      RETURN;
    END IF;
  END IF;
  IF before_source IS NOT NULL AND before_listed > 0 THEN
    UPDATE yol_sources x SET bytes = x.bytes - before_listed::bigint * p_key_bytes
     WHERE x.source = before_source AND x.shard = 0;
    DELETE FROM yol_sources x WHERE x.source = before_source AND x.shard = 0 AND x.bytes <= 0;
  END IF;
  IF src IS NOT NULL AND kept > 0 THEN
    INSERT INTO yol_sources AS x VALUES (src, 0, kept::bigint * p_key_bytes)
      ON CONFLICT (source, shard) DO UPDATE SET bytes = x.bytes + excluded.bytes;
  END IF;
  DELETE FROM yol_accepted a WHERE a.owner = p_owner;
  INSERT INTO yol_accepted SELECT DISTINCT p_owner, s FROM unnest(p_senders) s;
  INSERT INTO yol_owners AS o VALUES (p_owner, p_now, kept, src) ON CONFLICT (owner) DO UPDATE
    SET seen_at = greatest(o.seen_at, excluded.seen_at), listed = excluded.listed, source = excluded.source;
  status := 0;
  RETURN NEXT;
END
$$;
-- Owners not seen since p_before go, with their lists and what those held of their sources.
CREATE FUNCTION yol_forget_owners(p_before bigint, p_key_bytes bigint) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  WITH gone AS (DELETE FROM yol_owners o WHERE o.seen_at < p_before RETURNING o.owner, o.listed, o.source),
       lists AS (DELETE FROM yol_accepted a USING gone WHERE a.owner = gone.owner)
  UPDATE yol_sources x SET bytes = x.bytes - g.b
    FROM (SELECT gone.source, sum(gone.listed)::bigint * p_key_bytes AS b FROM gone
           WHERE gone.source IS NOT NULL AND gone.listed > 0 GROUP BY gone.source ORDER BY gone.source) g
   WHERE x.source = g.source AND x.shard = 0;
  DELETE FROM yol_sources x WHERE x.shard = 0 AND x.bytes <= 0;
END
$$;
)sql";

// Type numbers that PostgreSQL fixes for its built-in types. They are declared when a statement is
// prepared, and the element type is repeated in the header of a binary array, where it has to
// agree with the declared array type.
constexpr Oid kText = 25;
constexpr Oid kBytea = 17, kInt8 = 20, kBool = 16, kByteaArray = 1001, kInt8Array = 1016;

// One prepared statement: the name is what Params::exec is given, and types lists the parameter
// types for $1, $2 and so on, in that order.
struct Statement {
    const char* name;
    const char* sql;
    std::vector<Oid> types;
};

// Prepared by prepare_all() once the schema is at its newest version, since they call functions
// from the last step. Callers read result columns by position, so the order of a SELECT list here
// is part of the contract: set_senders, for example, is read as status 0, kept 1, held 2. The 0 in
// "ack" fills the expiry argument, which yol_take_out uses just when the owner is NULL, as in
// "purge".
const Statement kStatements[] = {
    {"deliver_batch",
     "SELECT status, used_count, used_bytes, kind FROM yol_deliver_batch($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
     {kByteaArray, kByteaArray, kByteaArray, kByteaArray, kInt8Array, kInt8Array, kInt8Array, kByteaArray, kInt8Array,
      kInt8}},
    {"sizes", "SELECT size FROM yol_envelopes WHERE recipient = $1 AND expires_at > $2 ORDER BY seq LIMIT $3",
     {kBytea, kInt8, kInt8}},
    {"page",
     "SELECT id, sender, body, created_at FROM yol_envelopes WHERE recipient = $1 AND expires_at > $2"
     " ORDER BY seq LIMIT $3",
     {kBytea, kInt8, kInt8}},
    {"ack", "SELECT yol_take_out($1, $2, 0)", {kBytea, kByteaArray}},
    {"purge_lock", "SELECT pg_try_advisory_xact_lock($1)", {kInt8}},
    {"purge", "SELECT yol_take_out(NULL, NULL, $1)", {kInt8}},
    {"claim_shard", "SELECT pg_try_advisory_lock($1)", {kInt8}},
    {"note_owner",
     "INSERT INTO yol_owners AS o VALUES ($1, $2, 0) ON CONFLICT (owner) DO UPDATE SET seen_at ="
     " greatest(o.seen_at, excluded.seen_at)",
     {kBytea, kInt8}},
    {"link_here", "INSERT INTO yol_links AS l VALUES ($1, $2) ON CONFLICT (device) DO UPDATE SET channel = $2",
     {kBytea, kText}},
    {"link_gone", "DELETE FROM yol_links WHERE device = $1 AND channel = $2", {kBytea, kText}},
    // Delivered at commit, to instances that listen; the payload names mailbox, envelope and sender.
    {"ring_elsewhere",
     "SELECT pg_notify(l.channel, encode(d.recipient, 'hex') || encode(d.id, 'hex') || encode(d.sender, 'hex')) "
     "FROM unnest($1::bytea[], $2::bytea[], $3::bytea[]) AS d(id, recipient, sender) "
     "JOIN yol_links l ON l.device = d.recipient WHERE l.channel <> $4",
     {kByteaArray, kByteaArray, kByteaArray, kText}},
    {"set_senders", "SELECT status, kept, held FROM yol_set_senders($1, $2, $3, $4, $5, $6)",
     {kBytea, kByteaArray, kInt8, kBytea, kInt8, kInt8}},
    {"forget_owners", "SELECT yol_forget_owners($1, $2)", {kInt8, kInt8}},
};

// Owns one libpq result and clears it at the end of the scope. Copying is deleted because two
// owners would clear the same result twice. Pointers from PQgetvalue are valid only while this
// object lives.
struct Res {
    PGresult* r;
    explicit Res(PGresult* res) : r(res) {}
    ~Res() { PQclear(r); }
    Res(const Res&) = delete;
    Res& operator=(const Res&) = delete;
    // libpq hands back a null result when it runs out of memory or cannot send the command; that
    // counts as a fatal error here, so callers need no null check before ok().
    ExecStatusType status() const { return r ? PQresultStatus(r) : PGRES_FATAL_ERROR; }
    bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }
    // Empty when there is no result or the error arose in libpq itself, as with a lost connection.
    // An empty state classifies as Other, so such a failure is not repeated: the server may
    // already have committed the work.
    std::string sqlstate() const {
        const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        return s ? s : "";
    }
};

// A 64-bit integer in PostgreSQL's binary form (big-endian).
std::string int8_binary(std::int64_t v) {
    // Most significant byte first: 258 becomes six zero bytes, then 01 and 02. The cast to
    // unsigned makes the shift well defined for negative values, and -1 comes out as eight FF
    // bytes.
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
    return s;
}

// Bound parameters: byte strings, 64-bit integers and arrays in binary; text where given as text.
class Params {
public:
    // Keeps the pointer, not a copy, so the caller's data must outlive exec(). An empty value is
    // sent as a pointer to an empty string because libpq reads a null pointer as SQL NULL;
    // set_senders relies on this when its source span is empty.
    void bytes(const void* data, std::size_t n) {
        values_.push_back(n ? static_cast<const char*>(data) : "");
        lengths_.push_back(static_cast<int>(n));
        formats_.push_back(1);
    }
    void int8(std::int64_t v) {
        // The encoded bytes need an owner that lasts until exec(), so they go into storage_ and
        // only their address is bound.
        const std::string& s = storage_.emplace_back(int8_binary(v));
        bytes(s.data(), s.size());
    }
    void boolean(bool v) {
        std::string& s = storage_.emplace_back(1, v ? '\1' : '\0');
        bytes(s.data(), 1);
    }
    // A one-dimensional array in the binary form: dimensions, then each element's length
    // and bytes.
    template <class Range, class Element>  // Element(item) -> std::string, the item's binary form
    void array(Oid element_type, const Range& items, Element element) {
        // Header of five 32-bit words, then a length word and the data for each item. An array of
        // thirteen 64-bit integers thus takes 20 + 13 * (4 + 8) = 176 bytes. An empty range gives
        // a count of 0, which the server reads as an empty array.
        std::string& s = storage_.emplace_back();
        auto put32 = [&s](std::uint32_t v) {
            for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
        };
        put32(1);  // dimensions
        put32(0);  // no nulls
        put32(element_type);
        put32(static_cast<std::uint32_t>(std::size(items)));
        // The SQL functions walk their arrays from index 1, so the first item sent has to be
        // element 1.
        put32(1);  // lower bound
        for (const auto& item : items) {
            const std::string raw = element(item);
            // The length stands before the bytes, so items of different sizes, such as envelope
            // bodies, need no separator or escaping. A zero length is an empty value and differs
            // from NULL.
            put32(static_cast<std::uint32_t>(raw.size()));
            s.append(raw);
        }
        // Bound only after the last append, because a growing string may move its buffer and leave
        // an earlier pointer dangling.
        bytes(s.data(), s.size());
    }
    // For values in text format libpq reads up to the terminating zero and ignores the length,
    // hence the 0. The value must not contain a zero byte, which would cut it short.
    void text(std::string v) {
        std::string& s = storage_.emplace_back(std::move(v));
        values_.push_back(s.c_str());
        lengths_.push_back(0);
        formats_.push_back(0);
    }
    // Binds the values in the order they were added, which has to be the order of $1, $2 and so on
    // in the statement. The last argument asks for binary results, which is why callers decode
    // with int_at() and test booleans as a byte.
    PGresult* exec(PGconn* conn, const char* statement) const {
        return PQexecPrepared(conn, statement, static_cast<int>(values_.size()), values_.data(), lengths_.data(),
                              formats_.data(), 1);
    }

private:
    // A short string keeps its characters inside the string object itself. A vector that grew
    // would move those objects and break the pointers in values_, while a deque leaves existing
    // elements in place when one is added at the end.
    std::deque<std::string> storage_;  // stable addresses
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

// Reads a binary integer column of four or eight bytes, as the functions here return both. It has
// no check for NULL or for a row out of range; callers compare PQntuples first or loop up to it.
std::int64_t int_at(const PGresult* r, int row, int col) {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
    const int n = PQgetlength(r, row, col);
    std::uint64_t v = 0;
    for (int i = 0; i < n && i < 8; ++i) v = (v << 8) | p[i];
    // A 4-byte value has to be sign-extended from 32 bits: FF FF FF FE is -2, but would read as
    // 4294967294 if it were widened directly.
    if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
}

// PostgreSQL has no unsigned 64-bit type, so larger values are held at the top of the signed
// range. A limit or expiry near the unsigned maximum therefore stays very large instead of turning
// negative and refusing or expiring everything.
std::int64_t to_db_time(std::uint64_t ms) {
    return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}

std::int64_t to_db_count(std::uint64_t n) { return to_db_time(n); }

// libpq ends its messages with a newline, which would break up the single-line error texts built
// from them. Null gives an empty string.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// For commands whose rows do not matter. A string with several statements stops at the first one
// that fails and reports that failure, which is what lets open() run a whole schema step with one
// call.
bool exec_simple(PGconn* conn, const char* sql) {
    Res r(PQexec(conn, sql));
    return r.ok();
}

// True when the server itself ended the transaction for a deadlock or serialisation failure.
// Nothing of it was stored then, so running the same work again cannot apply it twice.
bool retryable(const Res& r) { return classify_sqlstate(r.sqlstate()) == PgFailure::Retry; }

}  // namespace

// Takes over the connection, which the destructor closes. Limits are copied, so they stay fixed
// for the life of the store.
PgMailboxStore::PgMailboxStore(pg_conn* conn, MailboxLimits limits) : conn_(conn), limits_(limits) {}

// Ending the session also releases its advisory lock on the shard, so another connection can claim
// it. PQfinish accepts a null connection, which covers a failed open().
PgMailboxStore::~PgMailboxStore() { PQfinish(conn_); }

// Connects, brings the schema up to date in a single transaction and then prepares the statements.
// A store is returned only if all of that worked; otherwise the caller gets a text, and an
// unfinished upgrade is rolled back.
Result<std::unique_ptr<PgMailboxStore>, std::string> PgMailboxStore::open(const std::string& uri, MailboxLimits limits) {
    PGconn* conn = PQconnectdb(uri.c_str());
    // Created before the connection is checked, so that every return below closes it through the
    // store's destructor.
    std::unique_ptr<PgMailboxStore> store(new PgMailboxStore(conn, limits));
    // Messages from libpq name the host and the reason, never the password.
    auto fail = [&](const std::string& what) -> Result<std::unique_ptr<PgMailboxStore>, std::string> {
        return unexpected("postgresql: " + what + ": " + trimmed(PQerrorMessage(conn)));
    };
    // A failed attempt still yields a connection object that carries the reason; null means that
    // libpq could not allocate one.
    if (!conn || PQstatus(conn) != CONNECTION_OK) return fail("cannot connect");
    // The server's notices ("already exists, skipping") are not for the relay's log.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    // The result is ignored because the name only labels the session in the server's activity
    // views; the relay works without it.
    exec_simple(conn, "SET application_name = 'yol-relay'");

    // The upgrade lock taken next is tied to this transaction, so COMMIT or ROLLBACK releases it.
    // An instance that waited for it then reads the version the other one left behind and finds
    // nothing more to do.
    if (!exec_simple(conn, "BEGIN")) return fail("schema");
    // The lock key is our own constant, not outside input.
    if (!exec_simple(conn, ("SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLock) + ")").c_str()) ||
        !exec_simple(conn, "CREATE TABLE IF NOT EXISTS yol_relay_schema (version integer NOT NULL)")) {
        exec_simple(conn, "ROLLBACK");
        return fail("schema");
    }
    // Stays 0 for a new database, where the version table was just created and COALESCE turns the
    // missing maximum into 0.
    int version = 0;
    {
        Res r(PQexec(conn, "SELECT COALESCE(max(version), 0) FROM yol_relay_schema"));
        if (!r.ok() || PQntuples(r.r) != 1) {
            exec_simple(conn, "ROLLBACK");
            return fail("schema");
        }
        // PQexec returns values as text, unlike the prepared statements, which ask for binary; so
        // this column is parsed with atoi and not read with int_at().
        version = std::atoi(PQgetvalue(r.r, 0, 0));
    }
    // A newer schema may have replaced functions or columns that the statements here use, so the
    // store refuses to start instead of working on tables it does not know.
    if (version > kSchemaVersion) {
        exec_simple(conn, "ROLLBACK");
        return unexpected("postgresql: schema " + std::to_string(version) + " is from a newer yol-relay");
    }
    // Each version's steps in turn, so an older database is brought up to date.
    const std::pair<int, const char*> steps[] = {{1, kSchemaV1}, {2, kSchemaV2}, {3, kSchemaV3}, {4, kSchemaV4},
                                                   {5, kSchemaV5}};
    for (const auto& [step, sql] : steps) {
        // A database at version 3 skips steps 1 to 3 and runs 4 and 5; a new one runs all five.
        // The list must stay in ascending order because later steps alter tables made by earlier
        // ones.
        if (version >= step) continue;
        const std::string record = "INSERT INTO yol_relay_schema VALUES (" + std::to_string(step) + ")";
        // The step and its version row share the transaction, so a version is recorded exactly
        // when its changes are in place.
        if (!exec_simple(conn, sql) || !exec_simple(conn, record.c_str())) {
            // The message is built before ROLLBACK, since the next command on the connection
            // replaces libpq's error text.
            auto failed = fail("schema");
            exec_simple(conn, "ROLLBACK");
            return failed;
        }
    }
    if (!exec_simple(conn, "COMMIT")) return fail("schema");
    // After COMMIT, because the statements refer to functions that the steps may just have
    // created.
    if (!store->prepare_all()) return fail("prepare");
    return store;
}

// Sets up what belongs to a session and is lost with it: the prepared statements and the claim on
// a shard. It is therefore run by open() and again by ready() after a reconnect. The statements
// come first, since the claim uses one of them.
bool PgMailboxStore::prepare_all() {
    for (const auto& s : kStatements) {
        // The server parses and checks the statement here, so a mismatch with the schema shows up
        // at start and not at the first delivery.
        Res r(PQprepare(conn_, s.name, s.sql, static_cast<int>(s.types.size()), s.types.data()));
        if (!r.ok()) return false;
    }
    // A shard of the totals no other connection holds; with more connections than shards,
    // one at random (shared, so deliveries through it wait for each other, nothing worse).
    for (int i = 1; i <= kShards; ++i) {
        // Tries the locks from shard 1 upwards without waiting. With shards 1 and 2 held by
        // others, the third attempt succeeds and shard_ becomes 3. The lock belongs to the session
        // and is kept until the connection ends.
        Params p;
        p.int8(kShardLockBase + i);
        Res r(p.exec(conn_, "claim_shard"));
        if (!r.ok() || PQntuples(r.r) != 1) return false;
        // A boolean in binary form is one byte, 0 or 1. In text form it would be the letter t or
        // f, and this test would be true for both.
        if (PQgetvalue(r.r, 0, 0)[0] != 0) {
            shard_ = i;
            return true;
        }
    }
    // The draw is 0 to 15, so adding 1 gives a shard from 1 to 16. Shard 0 must stay out of reach:
    // in yol_sources it holds the charges for sender lists.
    shard_ = 1 + static_cast<int>(randombytes_uniform(kShards));
    return true;
}

// Called with mutex_ held, before a request uses the connection. The stored status is not a probe:
// libpq notices a broken connection when a command fails, so one request may fail before the next
// one reconnects here.
bool PgMailboxStore::ready() {
    if (PQstatus(conn_) == CONNECTION_OK) return true;
    // Reconnects with the original parameters as a new session. The shard claimed afterwards can
    // differ from the one before; the accounting still holds because envelopes carry the number of
    // the shard that counted them.
    PQreset(conn_);
    return PQstatus(conn_) == CONNECTION_OK && prepare_all();
}

namespace {

// Combines the state from the result with the message from the connection, so it has to be called
// before another command runs on that connection. A deadlock during an ack gives kind Internal, a
// text ending in [40P01] and retry set to true; a full disk gives StorageFull without retry.
StoreError pg_error(PGconn* conn, const Res& r, const char* what) {
    const std::string state = r.sqlstate();
    const PgFailure failure = classify_sqlstate(state);
    const auto kind = failure == PgFailure::StorageFull ? StoreError::Kind::StorageFull : StoreError::Kind::Internal;
    std::string detail = std::string(what) + ": " + trimmed(PQerrorMessage(conn));
    if (!state.empty()) detail += " [" + state + "]";
    return StoreError{kind, detail, failure == PgFailure::Retry};
}

// For failures that have no result to take a state from, such as a reconnect that did not work.
StoreError plain_error(PGconn* conn, const char* what) {
    return StoreError{StoreError::Kind::Internal, std::string(what) + ": " + trimmed(PQerrorMessage(conn))};
}

}  // namespace

// Runs a batch of one, so a single delivery passes the same checks, retries and notifications. The
// outcome list has one entry for each delivery, which makes front() valid.
Result<StoredEnvelope, StoreError> PgMailboxStore::deliver(const Key32& from, const Key32& to,
                                                           std::span<const std::uint8_t> envelope,
                                                           std::uint64_t now_ms) {
    // The empty last field leaves the delivery without a source network, so the SQL function skips
    // the source quota and stores NULL as its source.
    Delivery d{from, to, Bytes(envelope.begin(), envelope.end()), now_ms, {}};
    auto out = deliver_batch(std::span<const Delivery>(&d, 1));
    return std::move(out.front());
}

// Holds the mutex over the first run and its repeats, so no other request uses the connection in
// between. Outcomes stand in the order of the batch.
std::vector<DeliverOutcome> PgMailboxStore::deliver_batch(std::span<const Delivery> batch) {
    if (batch.empty()) return {};
    std::lock_guard lock(mutex_);
    auto out = deliver_batch_locked(batch);
    // A deadlock or serialisation failure ends the transaction; it goes through on a retry.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // When the statement fails, fail_all gives each delivery the same error, so one outcome
        // that asks for a retry means that nothing of the batch was stored.
        const bool retry =
            std::any_of(out.begin(), out.end(), [](const DeliverOutcome& o) { return !o && o.error().retry; });
        // At most three repeats follow the first run, four in total. After that the last outcomes
        // are returned with their retry flag still set.
        if (!retry) break;
        out = deliver_batch_locked(batch);
    }
    return out;
}

// Sends the batch as parallel arrays to yol_deliver_batch and turns its rows into outcomes. Limits
// are checked one delivery after another against counters that include the earlier ones: with room
// for one more envelope in a mailbox and two deliveries to it, the first is stored and the second
// gets status 1. A refusal concerns its own row, while a database error undoes the whole batch.
// The caller holds mutex_.
std::vector<DeliverOutcome> PgMailboxStore::deliver_batch_locked(std::span<const Delivery> batch) {
    std::vector<DeliverOutcome> out;
    out.reserve(batch.size());
    // Clears outcomes already collected, so that the list has one entry per delivery whichever way
    // the method ends.
    auto fail_all = [&](const StoreError& e) {
        out.clear();
        for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(unexpected(e));
        return out;
    };
    if (!ready()) return fail_all(plain_error(conn_, "connect"));

    std::vector<EnvelopeId> ids(batch.size());
    // Drawn here and not by the database, so the answer can be built without reading the rows
    // back. A repeated attempt draws new ones, and the ids of the failed attempt were not stored.
    for (auto& id : ids) randombytes_buf(id.data(), id.size());
    auto raw = [](const auto& bytes) { return std::string(bytes.begin(), bytes.end()); };
    auto int8 = [](std::uint64_t v) { return int8_binary(to_db_time(v)); };
    // The limits for mailboxes whose owner has not connected. Both sets are sent because the
    // function alone finds out which one applies to a delivery.
    const MailboxLimits unclaimed = limits_for(limits_, EnvelopeKind::Unclaimed);
    // The positions yol_deliver_batch reads; a sender limit of -1 is no sender limit.
    auto sender_limits = [](const MailboxLimits& l) -> std::pair<std::int64_t, std::int64_t> {
        // At a share of 100 percent or more a sender may fill the mailbox alone, so the mailbox
        // limit is enough. The function skips the sender check when the envelope limit is
        // negative.
        if (l.sender_share_percent >= 100) return {-1, -1};
        return {to_db_count(l.sender_max_envelopes()), to_db_count(l.sender_max_bytes())};
    };
    const auto [sender_envelopes, sender_bytes] = sender_limits(limits_);
    const auto [small_sender_envelopes, small_sender_bytes] = sender_limits(unclaimed);
    // SQL counts from 1, so positions[0] is p_limits[1]. For an unclaimed mailbox the function
    // adds 4 to the index: its envelope limit comes from p_limits[5], which is positions[4],
    // unclaimed.max_envelopes. Inserting or swapping a value here would silently apply a limit to
    // the wrong thing.
    const std::int64_t positions[] = {
        to_db_count(limits_.max_envelopes),   to_db_count(limits_.max_bytes),   sender_envelopes, sender_bytes,
        to_db_count(unclaimed.max_envelopes), to_db_count(unclaimed.max_bytes), small_sender_envelopes,
        small_sender_bytes,                   to_db_count(limits_.stranger_max_envelopes()),
        to_db_count(limits_.stranger_max_bytes()), to_db_count(limits_.unclaimed_max_total()),
        to_db_count(limits_.max_source_bytes), to_db_count(limits_.max_total_bytes)};
    Params p;
    p.array(kBytea, ids, raw);
    // The function locks the mailboxes named here in sorted order before it reads their counters,
    // and holds the locks until commit. Two batches for A, B and B, A therefore queue up instead
    // of each holding one and waiting for the other. The lock key is made of the first four bytes
    // of the recipient, so mailboxes that share them merely wait for each other.
    p.array(kBytea, batch, [&](const Delivery& d) { return raw(d.to); });
    p.array(kBytea, batch, [&](const Delivery& d) { return raw(d.from); });
    p.array(kBytea, batch, [&](const Delivery& d) { return raw(d.envelope); });
    p.array(kInt8, batch, [&](const Delivery& d) { return int8(d.now_ms); });
    // Two expiry times go along for each delivery, this one and the unclaimed one below. The
    // function stores the second if the recipient has no row in yol_owners and the first
    // otherwise.
    p.array(kInt8, batch, [&](const Delivery& d) { return int8(expiry_of(limits_, EnvelopeKind::Plain, d.now_ms)); });
    p.array(kInt8, batch, [&](const Delivery& d) { return int8(expiry_of(limits_, EnvelopeKind::Unclaimed, d.now_ms)); });
    p.array(kBytea, batch, [&](const Delivery& d) { return raw(d.source); });
    p.array(kInt8, positions, [](std::int64_t v) { return int8_binary(v); });
    // Names the row of yol_totals that is charged. If the cap changes to 1000 with nothing stored,
    // the shards share it as 62 each, and this one gets the remainder of 8, so 70. Later, with 60
    // bytes used and 30 arriving, it lacks 20 and takes max(20, 62 / 2) = 31 from an idle shard
    // with 62 free. Instances on one database need the same cap, since a different one makes the
    // function share it out afresh.
    p.int8(shard_);
    // One statement, so one transaction: its answer comes once it has committed, and a failure
    // anywhere stores nothing of the batch.
    Res r(p.exec(conn_, "deliver_batch"));
    // The outcomes below are matched to deliveries by row number, so a result with any other
    // number of rows cannot be used and counts as a failure.
    if (!r.ok() || PQntuples(r.r) != static_cast<int>(batch.size())) return fail_all(pg_error(conn_, r, "deliver"));
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& d = batch[i];
        const int row = static_cast<int>(i);
        const auto status = int_at(r.r, row, 0);
        const auto count = static_cast<std::uint64_t>(int_at(r.r, row, 1));
        const auto bytes = static_cast<std::uint64_t>(int_at(r.r, row, 2));
        // The function settles the kind before its first check, so refused rows carry it too. It
        // selects the limits that the refusal text should quote: the small set for an unclaimed
        // mailbox, the normal one otherwise.
        const auto kind = static_cast<EnvelopeKind>(int_at(r.r, row, 3));
        const MailboxLimits limits = limits_for(limits_, kind);
        const std::size_t size = d.envelope.size();
        std::optional<StoreError> refused;
        switch (status) {
            case 1: refused = mailbox_refusal(limits, count, bytes, size); break;
            case 2: refused = sender_share_refusal(limits, count, bytes, size); break;
            // The function reports 0 bytes used with this status, so the cap is passed where the
            // other cases pass the bytes in use.
            case 3: refused = total_refusal(limits, limits.max_total_bytes, size); break;
            case 4: refused = stranger_refusal(limits, count, bytes, size); break;
            // As with the total, the limit is passed in place of the amount held, so the figure
            // the function returned in this row is not used.
            case 5: refused = unclaimed_refusal(limits, limits.unclaimed_max_total(), size); break;
            case 6: refused = source_refusal(limits, bytes, size); break;
            default: break;
        }
        if (status != 0) {
            // The fallback applies when the helper finds nothing to refuse from the figures it was
            // given, or when the status is not one of those above. Either way a delivery that was
            // not stored is reported as an error.
            out.push_back(unexpected(refused.value_or(StoreError{StoreError::Kind::MailboxFull, "mailbox is full"})));
            continue;
        }
        // Filled from the request and the id drawn above, with the time as the caller gave it.
        StoredEnvelope stored;
        stored.id = ids[i];
        stored.from = d.from;
        stored.created_at = d.now_ms;
        stored.envelope = d.envelope;
        out.push_back(std::move(stored));
    }
    // Runs after the deliveries have committed, so an instance that is notified can already find
    // the envelopes.
    ring_elsewhere(batch, out);
    return out;
}

// Notifies the channels registered in yol_links for the recipients of this batch. The join drops
// recipients without a link and links on this instance's own channel, so the instance does not
// notify itself. It has no result to return, as its failure must not turn a stored delivery into
// an error.
void PgMailboxStore::ring_elsewhere(std::span<const Delivery> batch, const std::vector<DeliverOutcome>& outcomes) {
    if (ring_channel_.empty()) return;
    std::vector<std::size_t> stored;
    // Collects positions, not copies, because the id comes from the outcome and the keys from the
    // delivery at the same index.
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        if (outcomes[i]) stored.push_back(i);
    if (stored.empty()) return;
    auto raw = [](const auto& bytes) { return std::string(bytes.begin(), bytes.end()); };
    Params p;
    // The arrays go in the order id, recipient, sender, as the FROM clause names them, although
    // the payload starts with the recipient.
    p.array(kBytea, stored, [&](std::size_t i) { return raw(outcomes[i]->id); });
    p.array(kBytea, stored, [&](std::size_t i) { return raw(batch[i].to); });
    p.array(kBytea, stored, [&](std::size_t i) { return raw(batch[i].from); });
    p.text(ring_channel_);
    // The envelopes are stored whatever happens here: a lost ring leaves them to the next poll.
    Res r(p.exec(conn_, "ring_elsewhere"));
}

// Until a name is set, note_link() and ring_elsewhere() return without touching the database. The
// mutex is needed because deliveries on other threads read the name.
void PgMailboxStore::set_ring_channel(std::string channel) {
    std::lock_guard lock(mutex_);
    ring_channel_ = std::move(channel);
}

// Records or removes this instance as the holder of a device's link. Removal also compares the
// channel: if a device moves from instance A to B, B overwrites the row, and a late removal by A
// matches nothing and leaves B's entry in place.
Result<void, StoreError> PgMailboxStore::note_link(const Key32& device, bool attached) {
    std::lock_guard lock(mutex_);
    if (ring_channel_.empty()) return {};
    if (!ready()) return unexpected(plain_error(conn_, "connect"));
    Params p;
    p.bytes(device.data(), device.size());
    p.text(ring_channel_);
    Res r(p.exec(conn_, attached ? "link_here" : "link_gone"));
    if (!r.ok()) return unexpected(pg_error(conn_, r, "link"));
    return {};
}

// Reads in two steps: first the sizes of the waiting envelopes, from which plan_page decides how
// many to take, then the bodies of just that many. Bodies that would not fit are thus not
// transferred. Nothing is deleted; the envelopes stay until an ack or the purge.
Result<FetchPage, StoreError> PgMailboxStore::fetch(const Key32& owner, std::uint32_t limit, std::uint64_t now_ms,
                                                    const FetchFit& fit) {
    std::lock_guard lock(mutex_);
    if (!ready()) return unexpected(plain_error(conn_, "connect"));
    // One snapshot for the sizes and the bodies.
    {
        // The two queries have to see the same rows. Without the shared snapshot, an ack between
        // them could move later envelopes into the page, and the planned count would then cover
        // bodies whose sizes were not checked.
        Res begin(PQexec(conn_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
        if (!begin.ok()) return unexpected(pg_error(conn_, begin, "begin"));
    }
    // Ends the transaction on every way out, including the error returns. COMMIT also closes a
    // transaction that has failed, so the next request does not start inside an old one.
    struct EndRead {
        PGconn* c;
        ~EndRead() { exec_simple(c, "COMMIT"); }
    } end_read{conn_};

    Params p;
    p.bytes(owner.data(), owner.size());
    p.int8(to_db_time(now_ms));
    // With a limit of 50 this asks for up to 51 sizes. The cast comes before the addition, so the
    // largest 32-bit limit does not wrap around to 0.
    p.int8(static_cast<std::int64_t>(limit) + 1);  // one past the limit tells whether more wait
    Res sizes_res(p.exec(conn_, "sizes"));
    if (!sizes_res.ok()) return unexpected(pg_error(conn_, sizes_res, "fetch"));
    std::vector<std::size_t> sizes;
    for (int i = 0; i < PQntuples(sizes_res.r); ++i) sizes.push_back(static_cast<std::size_t>(int_at(sizes_res.r, i, 0)));
    const auto [take, has_more] = plan_page(sizes, limit, fit);

    FetchPage page;
    page.has_more = has_more;
    // Nothing to take, either because the mailbox is empty or because nothing fits; has_more is
    // already set, so the caller can tell these apart.
    if (take == 0) return page;
    Params q;
    q.bytes(owner.data(), owner.size());
    q.int8(to_db_time(now_ms));
    // Owner, time and ordering are the same as for the sizes, so the first take rows here are the
    // ones that were planned.
    q.int8(static_cast<std::int64_t>(take));
    Res rows(q.exec(conn_, "page"));
    if (!rows.ok()) return unexpected(pg_error(conn_, rows, "fetch"));
    page.envelopes.reserve(take);
    for (int i = 0; i < PQntuples(rows.r); ++i) {
        StoredEnvelope e;
        // The copies below write a fixed number of bytes into arrays, so a stored value of another
        // length would be read past its end or cut short. One such row fails the whole page.
        if (PQgetlength(rows.r, i, 0) != static_cast<int>(e.id.size()) ||
            PQgetlength(rows.r, i, 1) != static_cast<int>(e.from.size()) || PQgetlength(rows.r, i, 3) != 8)
            return unexpected(StoreError{StoreError::Kind::Internal, "fetch: stored row has a malformed id or key"});
        std::memcpy(e.id.data(), PQgetvalue(rows.r, i, 0), e.id.size());
        std::memcpy(e.from.data(), PQgetvalue(rows.r, i, 1), e.from.size());
        const auto* body = reinterpret_cast<const std::uint8_t*>(PQgetvalue(rows.r, i, 2));
        // Copied out because the result, and the memory that body points into, is freed when the
        // method returns.
        e.envelope.assign(body, body + PQgetlength(rows.r, i, 2));
        e.created_at = static_cast<std::uint64_t>(int_at(rows.r, i, 3));
        page.envelopes.push_back(std::move(e));
    }
    return page;
}

// Deletes the named envelopes from the owner's mailbox and returns how many rows went. Ids that
// are unknown, already acknowledged or in someone else's mailbox are not counted, and a repeated
// id counts once. In the same statement yol_take_out lowers the counters by what the rows held and
// drops counter rows that reach zero.
Result<std::uint32_t, StoreError> PgMailboxStore::ack(const Key32& owner, std::span<const EnvelopeId> ids) {
    std::lock_guard lock(mutex_);
    // Nothing to delete, so the call succeeds even while the database is out of reach.
    if (ids.empty()) return 0u;
    if (!ready()) return unexpected(plain_error(conn_, "connect"));
    // A text array of hex byte strings: {"\\x00ff...", ...}; sorted, so concurrent acks lock
    // rows in one order.
    std::vector<EnvelopeId> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    std::string array = "{";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // The backslash is doubled for the array syntax. One id made of the byte 0F would be sent
        // as {"\\x0f"}; the array parser reduces that to \x0f, which the bytea type reads as hex.
        array += i ? ",\"\\\\x" : "\"\\\\x";
        for (std::uint8_t b : sorted[i]) {
            array.push_back(kHex[b >> 4]);
            array.push_back(kHex[b & 0x0F]);
        }
        array += '"';
    }
    array += '}';
    // Up to four attempts. Each one is a single statement and so its own transaction, which the
    // server has already rolled back on failure; no ROLLBACK is needed before the next.
    for (int attempt = 0;; ++attempt) {
        Params p;
        p.bytes(owner.data(), owner.size());
        p.text(array);
        Res r(p.exec(conn_, "ack"));
        if (r.ok() && PQntuples(r.r) == 1) return static_cast<std::uint32_t>(int_at(r.r, 0, 0));
        if (attempt < 3 && retryable(r)) continue;
        return unexpected(pg_error(conn_, r, "ack"));
    }
}

// Removes expired envelopes and forgets owners who have been quiet for long, in one transaction.
// Counters include expired envelopes until they are deleted. A delivery recounts the live ones
// when a mailbox, stranger or sender limit seems reached, but not for the unclaimed, source and
// total limits, so that space becomes free only through this method or an ack.
Result<std::uint64_t, StoreError> PgMailboxStore::purge_expired(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (!ready()) return unexpected(plain_error(conn_, "connect"));
    for (int attempt = 0;; ++attempt) {
        {
            // An explicit transaction, since the purge lock lasts as long as the transaction that
            // took it. Outside one it would be released as soon as its own statement ended.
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
        // The lock was tried without waiting. The caller gets 0, the same answer as when nothing
        // had expired, because the instance holding the lock does the work.
        if (PQgetvalue(got.r, 0, 0)[0] == 0) {  // another instance is purging
            exec_simple(conn_, "ROLLBACK");
            return std::uint64_t{0};
        }
        Params p;
        p.int8(to_db_time(now_ms));
        Res r(p.exec(conn_, "purge"));
        // Owners gone quiet for long: their mailboxes count as unclaimed again.
        const auto memory = static_cast<std::uint64_t>(limits_.owner_memory.count());
        Params f;
        // The subtraction is unsigned, so a time smaller than the memory span would wrap to a huge
        // value and make every owner look forgotten. With 0 as the cutoff, no owner is old enough.
        f.int8(to_db_time(now_ms > memory ? now_ms - memory : 0));
        // The bytes charged for one listed key. It has to be the figure that set_senders() passes,
        // or forgetting a list would give its source back more or less than was charged for it.
        f.int8(static_cast<std::int64_t>(sender_list_bytes(1)));
        // After a failed statement the server rejects further commands in the transaction, and
        // this second error would hide the first.
        if (r.ok()) {
            Res forgot(f.exec(conn_, "forget_owners"));
            // Rolls back the purge as well, so the envelopes it deleted return and are found again
            // by the next call.
            if (!forgot.ok()) {
                const StoreError e = pg_error(conn_, forgot, "purge");
                exec_simple(conn_, "ROLLBACK");
                return unexpected(e);
            }
        }
        if (r.ok() && PQntuples(r.r) == 1) {
            const auto purged = static_cast<std::uint64_t>(int_at(r.r, 0, 0));
            // The count was read before this but is returned only if the commit succeeds;
            // otherwise the deleted rows are still there.
            Res commit(PQexec(conn_, "COMMIT"));
            if (commit.ok()) return purged;
            // A failed COMMIT has already ended the transaction, so the next round can begin
            // without a ROLLBACK, unlike the path below.
            if (attempt < 3 && retryable(commit)) continue;
            return unexpected(pg_error(conn_, commit, "commit"));
        }
        // Taken before ROLLBACK, which replaces the connection's message.
        const StoreError e = pg_error(conn_, r, "purge");
        const bool again = attempt < 3 && retryable(r);
        exec_simple(conn_, "ROLLBACK");
        if (again) continue;
        return unexpected(e);
    }
}

// Marks the owner as seen. The first call creates the row that ends the mailbox's unclaimed state
// for later deliveries; envelopes already stored keep the kind and expiry they were given. Later
// calls leave the sender list alone and only move the time forward, so an older time has no
// effect. Without calls the purge eventually drops the owner together with the list.
Result<void, StoreError> PgMailboxStore::note_owner(const Key32& owner, std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (!ready()) return unexpected(plain_error(conn_, "connect"));
    for (int attempt = 0;; ++attempt) {
        Params p;
        p.bytes(owner.data(), owner.size());
        p.int8(to_db_time(now_ms));
        Res r(p.exec(conn_, "note_owner"));
        if (r.ok()) return {};
        if (attempt < 3 && retryable(r)) continue;
        return unexpected(pg_error(conn_, r, "owner"));
    }
}

// Replaces the owner's whole list of senders and returns how many distinct keys it now has; three
// keys with one repeated give 2. An empty list lets all senders count as plain again. The call
// also marks the owner as seen, and envelopes already stored keep their kind.
Result<std::uint32_t, StoreError> PgMailboxStore::set_senders(const Key32& owner, std::span<const Key32> senders,
                                                              std::uint64_t now_ms,
                                                              std::span<const std::uint8_t> source) {
    std::lock_guard lock(mutex_);
    if (!ready()) return unexpected(plain_error(conn_, "connect"));
    auto raw = [](const Key32& k) { return std::string(k.begin(), k.end()); };
    for (int attempt = 0;; ++attempt) {
        Params p;
        p.bytes(owner.data(), owner.size());
        p.array(kBytea, senders, raw);
        p.int8(to_db_time(now_ms));
        // The network that pays for the list. The owner's previous list is taken off first if the
        // same source paid for it: at 40 bytes a key, a source holding 1000 bytes, five of the old
        // keys included, counts as 800, and ten new keys bring it to 1200. With an empty source
        // nobody is charged.
        p.bytes(source.data(), source.size());
        p.int8(to_db_count(limits_.max_source_bytes));
        p.int8(static_cast<std::int64_t>(sender_list_bytes(1)));
        // One statement, so one transaction: a refusal changes nothing.
        Res r(p.exec(conn_, "set_senders"));
        if (r.ok() && PQntuples(r.r) == 1) {
            const auto kept = static_cast<std::uint32_t>(int_at(r.r, 0, 1));
            // Status 0 means that the list was replaced. The other status the function returns is
            // 6, after which the previous list still applies.
            if (int_at(r.r, 0, 0) == 0) return kept;
            const auto held = static_cast<std::uint64_t>(int_at(r.r, 0, 2));
            // Rebuilds the refusal from what the source holds without the old list and the size of
            // the new one. The fallback makes sure that a refusal by the database is reported even
            // if the helper sees none in these figures.
            return unexpected(source_refusal(limits_, held, sender_list_bytes(kept))
                                  .value_or(StoreError{StoreError::Kind::SourceFull, "this network's quota is full"}));
        }
        // Repeating is harmless: the failed attempt changed nothing, and the statement sets the
        // complete list instead of adding to it.
        if (attempt < 3 && retryable(r)) continue;
        return unexpected(pg_error(conn_, r, "senders"));
    }
}

}  // namespace yol::relay::server

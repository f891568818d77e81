// The mailbox store's contract, run against both backends from one set of cases (SQLite on a
// file; PostgreSQL on a throw-away cluster), then what only the SQLite store does.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "support/postgres.hpp"
#include "support/temp_dir.hpp"
#include "yol/relay/server/pg_store.hpp"
#include "yol/relay/server/sqlite_store.hpp"

namespace {

using namespace yol::relay::server;
using yol::relay::Bytes;

enum class Backend { Sqlite, Postgres };

Key32 key_of(std::uint8_t v) {
    Key32 k{};
    k.fill(v);
    return k;
}

const Key32 kAlice = key_of(0xA1);
const Key32 kBob = key_of(0xB0);
const Key32 kCarol = key_of(0xC4);

std::vector<std::string> texts(const FetchPage& page) {
    std::vector<std::string> out;
    for (const auto& e : page.envelopes) out.emplace_back(e.envelope.begin(), e.envelope.end());
    return out;
}

Delivery delivery(const Key32& from, const Key32& to, const std::string& text, std::uint64_t now = 1'000) {
    return Delivery{from, to, Bytes(text.begin(), text.end()), now, {}};
}

// Limits for the cases about the mailbox limits alone.
MailboxLimits mailbox_only(std::uint64_t max_envelopes, std::uint64_t max_bytes) {
    MailboxLimits limits;
    limits.max_envelopes = max_envelopes;
    limits.max_bytes = max_bytes;
    limits.sender_share_percent = 100;
    return limits;
}

class StoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Postgres) uri_ = yol::test::PostgresCluster::shared().new_database();
    }

    // The same database every time within one test. The test keys' owners have connected, so
    // their mailboxes take deposits in full unless a test says otherwise.
    std::unique_ptr<MailboxStore> open(MailboxLimits limits = {}, bool owners_connected = true) {
        std::unique_ptr<MailboxStore> out;
        if (GetParam() == Backend::Postgres) {
            auto store = PgMailboxStore::open(uri_, limits);
            EXPECT_TRUE(store) << store.error();
            if (store) out = std::move(store).value();
        } else {
            auto store = SqliteMailboxStore::open(dir_ / "relay.sqlite", limits);
            EXPECT_TRUE(store) << store.error();
            if (store) out = std::move(store).value();
        }
        if (out && owners_connected)
            for (const Key32& owner : {kAlice, kBob, kCarol}) EXPECT_TRUE(out->note_owner(owner, 1));
        return out;
    }

    StoredEnvelope deliver(MailboxStore& s, const Key32& from, const Key32& to, const std::string& text,
                           std::uint64_t now = 1'000) {
        auto r = s.deliver(from, to, Bytes(text.begin(), text.end()), now);
        EXPECT_TRUE(r) << (r ? "" : r.error().detail);
        return r ? *r : StoredEnvelope{};
    }

    // Runs SQL on the test's database beside the store; for a query, the first value of its
    // first row. Empty when a statement succeeded without rows; the database's message if not.
    std::string exec_raw(const std::string& sql) {
        if (GetParam() == Backend::Postgres) {
            PGconn* conn = PQconnectdb(uri_.c_str());
            PGresult* r = PQexec(conn, sql.c_str());
            const auto status = PQresultStatus(r);
            std::string out = status == PGRES_TUPLES_OK    ? (PQntuples(r) ? PQgetvalue(r, 0, 0) : "")
                              : status == PGRES_COMMAND_OK ? ""
                                                           : std::string("error: ") + PQerrorMessage(conn);
            PQclear(r);
            PQfinish(conn);
            return out;
        }
        sqlite3* db = nullptr;
        sqlite3_open((dir_ / "relay.sqlite").c_str(), &db);
        std::string out;
        auto first = [](void* into, int, char** values, char**) {
            auto& o = *static_cast<std::string*>(into);
            if (o.empty() && values[0]) o = values[0];
            return 0;
        };
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), first, &out, &error) != SQLITE_OK) out = std::string("error: ") + error;
        sqlite3_free(error);
        sqlite3_close(db);
        return out;
    }

    yol::test::TempDir dir_;
    std::string uri_;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::Sqlite ? "Sqlite" : "Postgres"; });

TEST_P(StoreTest, FetchGivesTheOwnersOldestFirstWithSenderTimeAndBytes) {
    auto store = open();
    const auto first = deliver(*store, kAlice, kBob, "one", 5'000);
    deliver(*store, kCarol, kBob, "", 4'000);  // earlier clock, later arrival
    deliver(*store, kBob, kAlice, "for alice");
    deliver(*store, kAlice, kBob, std::string("\0\xff", 2), 6'000);

    auto page = store->fetch(kBob, 10, 7'000);
    ASSERT_TRUE(page);
    EXPECT_EQ(texts(*page), (std::vector<std::string>{"one", "", std::string("\0\xff", 2)}));
    EXPECT_FALSE(page->has_more);
    EXPECT_EQ(page->envelopes[0].id, first.id);
    EXPECT_EQ(page->envelopes[0].from, kAlice);
    EXPECT_EQ(page->envelopes[0].created_at, 5'000u);
    EXPECT_EQ(page->envelopes[1].from, kCarol);
    EXPECT_EQ(page->envelopes[1].created_at, 4'000u);

    std::set<EnvelopeId> ids;
    for (const auto& e : page->envelopes) ids.insert(e.id);
    EXPECT_EQ(ids.size(), 3u) << "ids are distinct";

    auto alice = store->fetch(kAlice, 10, 7'000);
    ASSERT_TRUE(alice);
    EXPECT_EQ(texts(*alice), std::vector<std::string>{"for alice"});
}

TEST_P(StoreTest, LimitAndHasMore) {
    auto store = open();
    for (const char* t : {"a", "b", "c"}) deliver(*store, kAlice, kBob, t);
    struct Case {
        std::uint32_t limit;
        std::vector<std::string> texts;
        bool has_more;
    };
    const Case cases[] = {
        {0, {}, true}, {2, {"a", "b"}, true}, {3, {"a", "b", "c"}, false}, {50, {"a", "b", "c"}, false}};
    for (const auto& c : cases) {
        auto page = store->fetch(kBob, c.limit, 2'000);
        ASSERT_TRUE(page);
        EXPECT_EQ(texts(*page), c.texts) << "limit " << c.limit;
        EXPECT_EQ(page->has_more, c.has_more) << "limit " << c.limit;
    }
    auto empty = store->fetch(kCarol, 0, 2'000);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_more);
}

TEST_P(StoreTest, AckDeletesOnlyTheCallersOwnEnvelopes) {
    auto store = open();
    const auto to_bob = deliver(*store, kAlice, kBob, "for bob");
    const auto to_alice = deliver(*store, kBob, kAlice, "for alice");
    const EnvelopeId unknown{};

    // The sender of an envelope cannot withdraw it, nor can anyone else.
    for (const Key32& intruder : {kAlice, kCarol}) {
        const EnvelopeId ids[] = {to_bob.id};
        auto r = store->ack(intruder, ids);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 0u);
    }
    auto still = store->fetch(kBob, 10, 2'000);
    ASSERT_TRUE(still);
    EXPECT_EQ(texts(*still), std::vector<std::string>{"for bob"});

    // Own ids count once each; foreign and unknown ids in the same list are ignored.
    const EnvelopeId mixed[] = {to_bob.id, to_alice.id, unknown, to_bob.id};
    auto r = store->ack(kBob, mixed);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1u);
    EXPECT_TRUE(store->fetch(kBob, 10, 2'000)->envelopes.empty());
    EXPECT_EQ(texts(*store->fetch(kAlice, 10, 2'000)), std::vector<std::string>{"for alice"});

    auto none = store->ack(kBob, std::span<const EnvelopeId>{});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
}

TEST_P(StoreTest, MailboxLimitsRefuseAndFreeUpAfterAck) {
    auto store = open(mailbox_only(2, 10));

    const auto first = deliver(*store, kAlice, kBob, "123456");
    deliver(*store, kAlice, kBob, "7890");  // exactly at the byte limit

    auto full = store->deliver(kAlice, kBob, Bytes{'x'}, 1'000);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, StoreError::Kind::MailboxFull);
    EXPECT_EQ(full.error().detail, "mailbox holds 2 envelopes (max 2)");

    // Other mailboxes are not affected.
    deliver(*store, kAlice, kCarol, "0123456789");

    const EnvelopeId ids[] = {first.id};
    ASSERT_EQ(*store->ack(kBob, ids), 1u);
    auto too_big = store->deliver(kAlice, kBob, Bytes(7, 'y'), 1'000);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, StoreError::Kind::MailboxFull);
    EXPECT_EQ(too_big.error().detail, "mailbox would hold 11 bytes (max 10)");
    deliver(*store, kAlice, kBob, "123456");
    EXPECT_FALSE(store->deliver(kAlice, kBob, Bytes{'x'}, 1'000)) << "full again";

    auto page = store->fetch(kBob, 10, 1'000);
    EXPECT_EQ(texts(*page), (std::vector<std::string>{"7890", "123456"}));
}


// What each outcome of a batch says: the stored text, or the refusal.
std::vector<std::string> outcome_texts(const std::vector<DeliverOutcome>& outcomes) {
    std::vector<std::string> out;
    for (const auto& o : outcomes) {
        if (o)
            out.emplace_back("stored " + std::string(o->envelope.begin(), o->envelope.end()));
        else
            out.push_back((o.error().kind == StoreError::Kind::MailboxFull ? "full: " : "internal: ") +
                          o.error().detail);
    }
    return out;
}

TEST_P(StoreTest, BatchCountsEarlierEnvelopesAndRefusesOnlyThoseOverALimit) {
    const MailboxLimits limits = mailbox_only(2, 10);
    auto store = open(limits);
    deliver(*store, kAlice, kBob, "1234");

    const Delivery batch[] = {
        delivery(kAlice, kBob, "ab"),          // Bob: 2 envelopes, 6 bytes
        delivery(kCarol, kBob, "c"),           // Bob is full by count
        delivery(kAlice, kCarol, "01234567"),  // Carol: 8 bytes
        delivery(kBob, kCarol, "xyz"),         // would make Carol 11 bytes
        delivery(kBob, kCarol, "xy"),          // exactly 10 bytes
    };
    auto outcomes = store->deliver_batch(batch);
    EXPECT_EQ(outcome_texts(outcomes), (std::vector<std::string>{
                                           "stored ab",
                                           "full: mailbox holds 2 envelopes (max 2)",
                                           "stored 01234567",
                                           "full: mailbox would hold 11 bytes (max 10)",
                                           "stored xy",
                                       }));
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes[4]->from, kBob);
    EXPECT_NE(outcomes[0]->id, outcomes[2]->id);

    // The batch is stored for real, in batch order, with the ids it reported.
    auto bob = store->fetch(kBob, 10, 2'000);
    EXPECT_EQ(texts(*bob), (std::vector<std::string>{"1234", "ab"}));
    EXPECT_EQ(bob->envelopes[1].id, outcomes[0]->id);
    store.reset();
    auto reopened = open(limits);
    auto carol = reopened->fetch(kCarol, 10, 2'000);
    EXPECT_EQ(texts(*carol), (std::vector<std::string>{"01234567", "xy"}));
    EXPECT_EQ(carol->envelopes[1].id, outcomes[4]->id);

    EXPECT_TRUE(reopened->deliver_batch({}).empty());
}

TEST_P(StoreTest, OneSenderHoldsOnlyItsShareOfAMailbox) {
    MailboxLimits limits = mailbox_only(4, 100);
    limits.sender_share_percent = 50;  // 2 envelopes, 50 bytes each sender
    auto store = open(limits);
    const auto first = deliver(*store, kAlice, kBob, "a1");
    deliver(*store, kAlice, kBob, "a2");
    auto refused = store->deliver(kAlice, kBob, Bytes{'x'}, 1'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StoreError::Kind::SenderShareFull);
    EXPECT_EQ(refused.error().detail, "this sender has 2 envelopes waiting here (max 2)");

    // Other senders still reach Bob, and Alice still reaches others.
    deliver(*store, kCarol, kBob, std::string(40, 'c'));
    deliver(*store, kAlice, kCarol, "to carol");
    auto bytes = store->deliver(kCarol, kBob, Bytes(11, 'c'), 1'000);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().detail, "this sender would have 51 bytes waiting here (max 50)");

    // Bob taking one of Alice's makes room for her again.
    const EnvelopeId ids[] = {first.id};
    ASSERT_EQ(*store->ack(kBob, ids), 1u);
    deliver(*store, kAlice, kBob, "a3");
    EXPECT_EQ(texts(*store->fetch(kBob, 10, 2'000)), (std::vector<std::string>{"a2", std::string(40, 'c'), "a3"}));
}

// What a refused deposit says: its kind and text; "stored" when it went in.
std::string outcome(const DeliverOutcome& o) {
    if (o) return "stored";
    static const char* kKinds[] = {"mailbox-full", "sender-share-full", "storage-full", "source-full", "internal"};
    return std::string(kKinds[static_cast<int>(o.error().kind)]) + ": " + o.error().detail;
}

TEST_P(StoreTest, AListedMailboxKeepsOtherSendersToASmallPartOfIt) {
    MailboxLimits limits = mailbox_only(10, 1000);
    limits.stranger_share_percent = 20;  // strangers together: 2 envelopes, 200 bytes
    auto store = open(limits);
    const Key32 listed[] = {kAlice, kAlice};
    ASSERT_EQ(*store->set_senders(kBob, listed, 1'000, {}), 1u) << "a repeated key counts once";

    // Fresh keys cost nothing: together they get the strangers' part and no more.
    std::vector<std::string> got;
    for (std::uint8_t k = 1; k <= 3; ++k) got.push_back(outcome(store->deliver(key_of(k), kBob, Bytes{'s'}, 1'000)));
    EXPECT_EQ(got, (std::vector<std::string>{"stored", "stored",
                                             "sender-share-full: senders this mailbox does not list hold 2 envelopes "
                                             "here (max 2)"}));
    EXPECT_EQ(outcome(store->deliver(key_of(4), kBob, Bytes(250, 's'), 1'000)),
              "sender-share-full: senders this mailbox does not list hold 2 envelopes here (max 2)");
    // The listed sender has the rest of the mailbox.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(outcome(store->deliver(kAlice, kBob, Bytes{'a'}, 1'000)), "stored") << i;
    EXPECT_EQ(outcome(store->deliver(kAlice, kBob, Bytes{'a'}, 1'000)), "mailbox-full: mailbox holds 10 envelopes (max 10)");

    // A mailbox without a list takes strangers as before.
    for (std::uint8_t k = 1; k <= 3; ++k)
        EXPECT_EQ(outcome(store->deliver(key_of(k), kCarol, Bytes{'s'}, 1'000)), "stored") << int(k);

    // Taking strangers' envelopes out frees their part; an empty list drops the list.
    auto page = store->fetch(kBob, 2, 1'000);
    std::vector<EnvelopeId> strangers;
    for (const auto& e : page->envelopes) strangers.push_back(e.id);
    ASSERT_EQ(*store->ack(kBob, strangers), 2u);
    EXPECT_EQ(outcome(store->deliver(key_of(5), kBob, Bytes{'s'}, 1'000)), "stored");
    EXPECT_EQ(*store->set_senders(kBob, {}, 1'000, {}), 0u);
    EXPECT_EQ(outcome(store->deliver(key_of(6), kBob, Bytes{'s'}, 1'000)), "stored");
}

TEST_P(StoreTest, AMailboxWhoseOwnerNeverConnectedGetsASmallShareAndAShortLife) {
    MailboxLimits limits = mailbox_only(10, 1000);
    limits.unclaimed_share_percent = 30;       // 3 envelopes, 300 bytes per such mailbox
    limits.max_total_bytes = 1000;
    limits.unclaimed_total_percent = 50;       // 500 bytes for all of them
    limits.unclaimed_lifetime = std::chrono::milliseconds(1'000);
    auto store = open(limits, /*owners_connected=*/false);
    ASSERT_TRUE(store->note_owner(kBob, 500));
    const Bytes hundred(100, 'm');
    const Key32 made_up[] = {key_of(1), key_of(2), key_of(3)};

    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(outcome(store->deliver(kAlice, made_up[0], hundred, 1'000)));
    for (int i = 0; i < 3; ++i) got.push_back(outcome(store->deliver(kAlice, made_up[1], hundred, 1'000)));
    EXPECT_EQ(got, (std::vector<std::string>{"stored", "stored", "stored",
                                             "mailbox-full: mailbox holds 3 envelopes (max 3)", "stored", "stored",
                                             "storage-full: relay storage for mailboxes never opened is full"}));
    // An owner that connected keeps the whole mailbox, and its envelopes the whole lifetime.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outcome(store->deliver(kAlice, kBob, hundred, 1'000)), "stored") << i;

    // The short lifetime: gone from view after a second, and the purge gives the room back.
    EXPECT_TRUE(store->fetch(made_up[0], 10, 2'000)->envelopes.empty());
    EXPECT_EQ(store->fetch(kBob, 10, 2'000)->envelopes.size(), 4u);
    EXPECT_EQ(*store->purge_expired(2'000), 5u);
    EXPECT_EQ(outcome(store->deliver(kAlice, made_up[2], hundred, 2'000)), "stored");

    // Once its owner connects, a mailbox takes deposits in full.
    ASSERT_TRUE(store->note_owner(made_up[2], 2'000));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(outcome(store->deliver(kAlice, made_up[2], hundred, 2'000)), "stored") << i;
}

TEST_P(StoreTest, ASourceNetworkHoldsAtMostItsQuotaOfStoredBytes) {
    MailboxLimits limits;
    limits.max_source_bytes = 100;
    auto store = open(limits);
    auto from = [](const char* source, const std::string& text, const Key32& to = kBob) {
        Delivery d = delivery(kAlice, to, text);
        d.source.assign(source, source + std::strlen(source));
        return d;
    };
    const Delivery batch[] = {from("net-a", std::string(60, 'a')), from("net-a", std::string(50, 'a'), kCarol),
                              from("net-b", std::string(50, 'b')), from("", std::string(500, 'n'))};
    std::vector<std::string> got;
    for (const auto& o : store->deliver_batch(batch)) got.push_back(outcome(o));
    EXPECT_EQ(got, (std::vector<std::string>{"stored", "source-full: this network would have 110 bytes waiting (max 100)",
                                             "stored", "stored"}));
    // What the source's envelopes free when taken out is its own again.
    const EnvelopeId first[] = {store->fetch(kBob, 1, 1'000)->envelopes.at(0).id};
    ASSERT_EQ(*store->ack(kBob, first), 1u);
    const Delivery again[] = {from("net-a", std::string(100, 'a'), kCarol)};
    EXPECT_EQ(outcome(store->deliver_batch(again).at(0)), "stored");
}

// What a list request says: how many keys the list holds, or its refusal as outcome() words it.
std::string listed(const yol::Result<std::uint32_t, StoreError>& r) {
    if (r) return std::to_string(*r);
    return outcome(DeliverOutcome(yol::unexpected(r.error())));
}

Bytes net(const char* name) { return Bytes(name, name + std::strlen(name)); }

// An envelope of `size` bytes from the network `source` to a mailbox nobody lists senders for.
std::string sent(MailboxStore& store, const char* source, std::size_t size) {
    Delivery d{kBob, kAlice, Bytes(size, 'e'), 1'000, net(source)};
    return outcome(store.deliver_batch(std::span<const Delivery>(&d, 1)).at(0));
}

// A list holds 32 bytes a key of the network that set it, beside that network's envelopes;
// replacing, dropping or forgetting the list gives them back.
TEST_P(StoreTest, ASenderListCountsAgainstTheQuotaOfTheNetworkThatSetIt) {
    MailboxLimits limits;
    limits.max_source_bytes = 200;
    limits.owner_memory = std::chrono::milliseconds(10'000);
    auto store = open(limits);
    const Key32 one[] = {kAlice};
    const Key32 three[] = {key_of(1), key_of(2), key_of(3)};
    const Key32 four[] = {key_of(1), key_of(2), key_of(3), key_of(4), key_of(4)};

    EXPECT_EQ(listed(store->set_senders(kCarol, one, 1'000, net("net-b"))), "1");
    EXPECT_EQ(listed(store->set_senders(kBob, three, 1'000, net("net-a"))), "3");  // net-a: 96
    EXPECT_EQ(listed(store->set_senders(kCarol, four, 1'000, net("net-a"))),
              "source-full: this network would have 224 bytes waiting (max 200)");
    // The refused list changed nothing: Carol's list from net-b still counts there.
    EXPECT_EQ(sent(*store, "net-b", 168), "stored");
    EXPECT_EQ(sent(*store, "net-b", 1), "source-full: this network would have 201 bytes waiting (max 200)");
    EXPECT_EQ(sent(*store, "net-a", 105), "source-full: this network would have 201 bytes waiting (max 200)");

    // A new list counts instead of the one before, also when it moves to another network.
    EXPECT_EQ(listed(store->set_senders(kBob, one, 1'000, net("net-a"))), "1");     // net-a: 32
    EXPECT_EQ(listed(store->set_senders(kCarol, four, 1'000, net("net-a"))), "4");  // net-a: 160, net-b: 168
    EXPECT_EQ(listed(store->set_senders(kCarol, four, 1'000, net("net-a"))), "4") << "its own list is not counted twice";
    EXPECT_EQ(sent(*store, "net-b", 32), "stored");
    EXPECT_EQ(sent(*store, "net-a", 40), "stored");  // net-a: 200
    EXPECT_EQ(sent(*store, "net-a", 1), "source-full: this network would have 201 bytes waiting (max 200)");

    // Dropping a list gives its bytes back; a list from no network counts against none.
    EXPECT_EQ(listed(store->set_senders(kBob, {}, 1'000, net("net-a"))), "0");
    EXPECT_EQ(listed(store->set_senders(kAlice, four, 1'000, {})), "4");
    EXPECT_EQ(sent(*store, "net-a", 32), "stored");  // net-a: 200
    EXPECT_EQ(sent(*store, "net-a", 1), "source-full: this network would have 201 bytes waiting (max 200)");

    // Owners gone quiet are forgotten, and what their lists held with them.
    ASSERT_TRUE(store->note_owner(kBob, 20'000));
    ASSERT_TRUE(store->purge_expired(20'000));
    EXPECT_EQ(sent(*store, "net-a", 128), "stored");
    EXPECT_EQ(sent(*store, "net-a", 1), "source-full: this network would have 201 bytes waiting (max 200)");
}

// A store made before lists were counted: its lists are kept and stay in force, and count
// against no network (their source was never recorded) until their owner sets a new one.
TEST_P(StoreTest, ListsFromBeforeTheyWereCountedAreKeptAndCountOnceReplaced) {
    MailboxLimits limits = mailbox_only(10, 10'000);
    limits.stranger_share_percent = 10;  // one envelope from senders Bob does not list
    limits.max_source_bytes = 200;
    open(limits).reset();
    auto hex = [](const Key32& k) {
        std::string out;
        for (std::uint8_t b : k) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
        return out;
    };
    const bool pg = GetParam() == Backend::Postgres;
    auto blob = [&](const Key32& k) { return pg ? "'\\x" + hex(k) + "'" : "x'" + hex(k) + "'"; };
    // Back to the previous schema, with a list of two as it would have stored it.
    const std::string older =
        (pg ? "DROP FUNCTION yol_set_senders; DROP FUNCTION yol_forget_owners; ALTER TABLE yol_owners DROP COLUMN "
              "source; DELETE FROM yol_relay_schema WHERE version = 5;"
              "UPDATE yol_owners SET listed = 2 WHERE owner = " + blob(kBob) +
                  "; INSERT INTO yol_accepted VALUES (" + blob(kBob) + ", " + blob(kAlice) + "), (" + blob(kBob) +
                  ", " + blob(kCarol) + ");"
            : "DROP TRIGGER owners_list_on_insert; DROP TRIGGER owners_list_on_update; DROP TRIGGER "
              "owners_list_on_delete; ALTER TABLE owners DROP COLUMN source; PRAGMA user_version = 5;"
              "UPDATE owners SET listed = 2 WHERE owner = " + blob(kBob) +
                  "; INSERT INTO accepted_senders VALUES (" + blob(kBob) + ", " + blob(kAlice) + "), (" + blob(kBob) +
                  ", " + blob(kCarol) + ");");
    ASSERT_EQ(exec_raw(older), "");

    auto store = open(limits);
    EXPECT_EQ(exec_raw(pg ? "SELECT max(version) FROM yol_relay_schema" : "PRAGMA user_version"), pg ? "5" : "6");
    // The list is in force: Carol is on it, strangers share one envelope.
    EXPECT_EQ(outcome(store->deliver(kCarol, kBob, Bytes{'c'}, 1'000)), "stored");
    EXPECT_EQ(outcome(store->deliver(key_of(7), kBob, Bytes{'s'}, 1'000)), "stored");
    EXPECT_EQ(outcome(store->deliver(key_of(8), kBob, Bytes{'s'}, 1'000)),
              "sender-share-full: senders this mailbox does not list hold 1 envelopes here (max 1)");
    // It counts against no network; once replaced, the new list counts against its own.
    EXPECT_EQ(sent(*store, "net-a", 200), "stored");
    EXPECT_EQ(listed(store->set_senders(kBob, std::vector<Key32>{kAlice, kCarol}, 2'000, net("net-a"))),
              "source-full: this network would have 264 bytes waiting (max 200)");
    EXPECT_EQ(listed(store->set_senders(kBob, std::vector<Key32>{kAlice, kCarol}, 2'000, net("net-b"))), "2");
    EXPECT_EQ(sent(*store, "net-b", 137), "source-full: this network would have 201 bytes waiting (max 200)");
}

TEST_P(StoreTest, TotalCapHoldsAcrossMailboxesUntilAnAckOrPurgeFreesRoom) {
    MailboxLimits limits;
    limits.max_total_bytes = 10;
    limits.lifetime = std::chrono::milliseconds(1'000);
    auto store = open(limits);
    const auto to_bob = deliver(*store, kAlice, kBob, "123456", 1'000);

    const Delivery batch[] = {delivery(kCarol, kAlice, "12345", 1'000), delivery(kCarol, kAlice, "1234", 1'000)};
    auto outcomes = store->deliver_batch(batch);
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_FALSE(outcomes[0]);
    EXPECT_EQ(outcomes[0].error().kind, StoreError::Kind::StorageFull);
    EXPECT_EQ(outcomes[0].error().detail, "relay storage is full");
    EXPECT_TRUE(outcomes[1]) << "exactly at the cap";

    // Fetch and ack work when full; the ack frees room.
    EXPECT_EQ(texts(*store->fetch(kBob, 10, 1'000)), std::vector<std::string>{"123456"});
    const EnvelopeId ids[] = {to_bob.id};
    ASSERT_EQ(*store->ack(kBob, ids), 1u);
    deliver(*store, kCarol, kAlice, "12345", 1'000);
    EXPECT_FALSE(store->deliver(kCarol, kAlice, Bytes{'x', 'y'}, 1'000));

    // Expired envelopes take room until the purge removes them.
    EXPECT_FALSE(store->deliver(kCarol, kAlice, Bytes{'x', 'y'}, 5'000));
    ASSERT_EQ(*store->purge_expired(5'000), 2u);
    deliver(*store, kCarol, kAlice, "1234567890", 5'000);
}

// Two connections count in two shards of the total, which lend each other room: the cap holds
// exactly, whichever instance stores, also when both deliver at once.
TEST(PgStoreTest, InstancesShareTheStorageCapExactly) {
    const std::string uri = yol::test::PostgresCluster::shared().new_database();
    MailboxLimits limits;
    limits.max_total_bytes = 100;
    limits.unclaimed_total_percent = 100;  // the recipients below never connected
    auto a = PgMailboxStore::open(uri, limits);
    auto b = PgMailboxStore::open(uri, limits);
    ASSERT_TRUE(a && b);
    const std::string ten(10, 'x');
    std::atomic<int> stored{0};
    auto fill = [&](MailboxStore& s, std::uint8_t first) {
        for (std::uint8_t i = 0; i < 12; ++i)
            if (s.deliver(kAlice, key_of(static_cast<std::uint8_t>(first + i)), Bytes(ten.begin(), ten.end()), 1'000))
                ++stored;
    };
    std::thread ta(fill, std::ref(**a), 0x10), tb(fill, std::ref(**b), 0x40);
    ta.join();
    tb.join();
    EXPECT_LE(stored.load(), 10);
    // Whatever room a busy shard kept is lent once nobody holds it.
    fill(**b, 0x70);
    EXPECT_EQ(stored.load(), 10);
    const auto full = (*a)->deliver(kAlice, kCarol, Bytes{'x'}, 1'000);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, StoreError::Kind::StorageFull);

    // Room freed through one instance is there for the other.
    std::uint32_t freed = 0;
    for (int k = 0x10; k < 0x7C && !freed; ++k) {
        auto page = (*a)->fetch(key_of(static_cast<std::uint8_t>(k)), 1, 1'000);
        ASSERT_TRUE(page);
        if (page->envelopes.empty()) continue;
        const EnvelopeId ids[] = {page->envelopes[0].id};
        freed = *(*a)->ack(key_of(static_cast<std::uint8_t>(k)), ids);
    }
    ASSERT_EQ(freed, 1u);
    EXPECT_TRUE((*b)->deliver(kAlice, kCarol, Bytes(ten.begin(), ten.end()), 1'000));
    EXPECT_FALSE((*a)->deliver(kAlice, kCarol, Bytes{'x'}, 1'000));
}

TEST_P(StoreTest, FetchReadsSizesFirstAndLoadsOnlyWhatFits) {
    auto store = open();
    for (std::size_t n : {10, 20, 30, 40, 50}) deliver(*store, kAlice, kBob, std::string(n, 'x'));
    struct Case {
        std::uint32_t limit;
        std::size_t fits;
        std::vector<std::size_t> sizes_seen;
        std::size_t returned;
        bool has_more;
    };
    const Case cases[] = {
        {10'000, 2, {10, 20, 30, 40, 50}, 2, true},
        {10'000, 5, {10, 20, 30, 40, 50}, 5, false},
        {3, 9, {10, 20, 30}, 3, true},
        {10'000, 0, {10, 20, 30, 40, 50}, 0, true},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> seen;
        auto page = store->fetch(kBob, c.limit, 2'000, [&](std::span<const std::size_t> sizes) {
            seen.assign(sizes.begin(), sizes.end());
            return c.fits;
        });
        ASSERT_TRUE(page);
        EXPECT_EQ(seen, c.sizes_seen) << "limit " << c.limit << " fits " << c.fits;
        ASSERT_EQ(page->envelopes.size(), c.returned) << "limit " << c.limit << " fits " << c.fits;
        for (std::size_t i = 0; i < c.returned; ++i) EXPECT_EQ(page->envelopes[i].envelope.size(), c.sizes_seen[i]);
        EXPECT_EQ(page->has_more, c.has_more) << "limit " << c.limit << " fits " << c.fits;
    }
}

// A second connection to a store's file, as another process would have; closed with the scope.
struct RawConnection {
    sqlite3* db = nullptr;
    explicit RawConnection(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
    }
    ~RawConnection() { sqlite3_close(db); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
};

class SqliteStoreTest : public ::testing::Test {
protected:
    RawConnection raw() const { return RawConnection(dir_ / "relay.sqlite"); }
    // Bob has connected, so his mailbox takes deposits in full.
    std::unique_ptr<SqliteMailboxStore> open(MailboxLimits limits = {}) {
        auto store = SqliteMailboxStore::open(dir_ / "relay.sqlite", limits);
        EXPECT_TRUE(store) << store.error();
        EXPECT_TRUE(store && (*store)->note_owner(kBob, 1));
        return std::move(store).value();
    }
    void deliver_one(MailboxStore& store) {
        auto r = store.deliver(kAlice, kBob, Bytes{'x'}, 1'000);
        ASSERT_TRUE(r) << r.error().detail;
    }
    yol::test::TempDir dir_;
};

// A database from before the mailbox counters (made here by taking them away again) gets them
// on opening, counted from what it holds, and its limits hold as before.
TEST_F(SqliteStoreTest, AnOlderDatabaseGetsItsMailboxCountersOnOpening) {
    {
        auto store = open(mailbox_only(3, 100));
        deliver_one(*store);
        deliver_one(*store);
    }
    ASSERT_EQ(sqlite3_exec(raw().db,
                           "DROP TRIGGER usage_on_insert; DROP TRIGGER usage_on_delete; DROP TABLE mailbox_usage;"
                           " DROP TABLE sender_usage; PRAGMA user_version = 2;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    auto store = open(mailbox_only(3, 100));
    deliver_one(*store);
    auto full = store->deliver(kAlice, kBob, Bytes{'x'}, 1'000);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().detail, "mailbox holds 3 envelopes (max 3)");
}

// A version-3 database (its two mailbox indexes put back here) has one index in their place
// after opening, and the per-sender share, counted from it, holds as before.
TEST_F(SqliteStoreTest, AVersion3DatabaseCountsSendersFromTheMailboxIndex) {
    MailboxLimits limits = mailbox_only(4, 100);
    limits.sender_share_percent = 50;
    deliver_one(*open(limits));
    const RawConnection other = raw();
    sqlite3* db = other.db;
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP INDEX envelopes_mailbox;"
                           "CREATE INDEX envelopes_page ON envelopes(recipient, seq, expires_at, size);"
                           "CREATE INDEX envelopes_by_sender ON envelopes(recipient, sender, expires_at, size);"
                           "PRAGMA user_version = 3;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    auto store = open(limits);
    auto indexes = [&] {
        std::vector<std::string> names;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'envelopes' AND sql IS NOT NULL"
                           " ORDER BY name",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        return names;
    };
    EXPECT_EQ(indexes(), (std::vector<std::string>{"envelopes_by_expiry", "envelopes_mailbox"}));
    deliver_one(*store);
    auto refused = store->deliver(kAlice, kBob, Bytes{'x'}, 1'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "this sender has 2 envelopes waiting here (max 2)");
}

// A database failure inside a batch, made with a trigger from a second connection: a failed
// insert fails only its own envelope; a failure that ends the transaction fails every envelope
// of the batch, and none of them is left stored.
TEST_F(SqliteStoreTest, BatchFailuresNeverReportALostEnvelopeAsStored) {
    auto store = open();
    const RawConnection other = raw();
    sqlite3* db = other.db;
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER fail_abort BEFORE INSERT ON envelopes WHEN NEW.body = x'41424f5254'"
                           " BEGIN SELECT RAISE(ABORT, 'abort one'); END;"
                           "CREATE TRIGGER fail_all BEFORE INSERT ON envelopes WHEN NEW.body = x'4c4f5354'"
                           " BEGIN SELECT RAISE(ROLLBACK, 'lose all'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);

    const Delivery one_fails[] = {delivery(kAlice, kBob, "a"), delivery(kAlice, kBob, "ABORT"),
                                  delivery(kAlice, kBob, "b")};
    EXPECT_EQ(outcome_texts(store->deliver_batch(one_fails)),
              (std::vector<std::string>{"stored a", "internal: insert: abort one", "stored b"}));

    const Delivery all_fail[] = {delivery(kAlice, kBob, "c"), delivery(kAlice, kBob, "LOST"),
                                 delivery(kAlice, kBob, "d")};
    auto lost = store->deliver_batch(all_fail);
    ASSERT_EQ(lost.size(), 3u);
    for (const auto& o : lost) {
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().kind, StoreError::Kind::Internal);
    }
    EXPECT_EQ(texts(*store->fetch(kBob, 10, 2'000)), (std::vector<std::string>{"a", "b"}));

    // The store is usable again afterwards.
    const Delivery later[] = {delivery(kCarol, kBob, "e")};
    EXPECT_EQ(outcome_texts(store->deliver_batch(later)), std::vector<std::string>{"stored e"});
}

TEST_P(StoreTest, ExpiredEnvelopesAreHiddenUncountedAndPurged) {
    MailboxLimits limits;
    limits.lifetime = std::chrono::milliseconds(1'000);
    limits.max_envelopes = 1;
    auto store = open(limits);
    deliver(*store, kAlice, kBob, "old", 10'000);

    EXPECT_EQ(store->fetch(kBob, 10, 10'999)->envelopes.size(), 1u);
    auto full = store->deliver(kAlice, kBob, Bytes{'n'}, 10'999);
    EXPECT_FALSE(full) << "still counts just before expiry";

    EXPECT_TRUE(store->fetch(kBob, 10, 11'000)->envelopes.empty());
    // An expired envelope no longer takes room in the mailbox.
    deliver(*store, kAlice, kBob, "new", 11'000);

    auto purged = store->purge_expired(11'000);
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 1u);
    // Really gone: not even a fetch with an earlier clock finds it.
    EXPECT_EQ(texts(*store->fetch(kBob, 10, 10'500)), std::vector<std::string>{"new"});
    EXPECT_EQ(*store->purge_expired(11'000), 0u);
    EXPECT_FALSE(store->deliver(kAlice, kBob, Bytes{'m'}, 11'000)) << "what is left still counts";
}

TEST_P(StoreTest, MailboxesSurviveReopening) {
    EnvelopeId acked{};
    {
        auto store = open();
        acked = deliver(*store, kAlice, kBob, "taken").id;
        deliver(*store, kCarol, kBob, "kept", 3'000);
        const EnvelopeId ids[] = {acked};
        ASSERT_EQ(*store->ack(kBob, ids), 1u);
    }
    auto store = open();
    auto page = store->fetch(kBob, 10, 4'000);
    ASSERT_TRUE(page);
    ASSERT_EQ(texts(*page), std::vector<std::string>{"kept"});
    EXPECT_EQ(page->envelopes[0].from, kCarol);
    EXPECT_EQ(page->envelopes[0].created_at, 3'000u);
    // Later deposits still come after the old ones.
    deliver(*store, kAlice, kBob, "later");
    EXPECT_EQ(texts(*store->fetch(kBob, 10, 4'000)), (std::vector<std::string>{"kept", "later"}));
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(SqliteStoreTest, DatabaseWalShmAndReserveAreOwnerOnly) {
    const mode_t old_mask = ::umask(022);
    const auto db = dir_ / "relay.sqlite";
    { std::ofstream(db.string()).flush(); }  // left readable by an older version
    ::chmod(db.c_str(), 0644);
    {
        auto store = open();
        deliver_one(*store);
        for (const char* suffix : {"", "-wal", "-shm", "-reserve"})
            EXPECT_EQ(mode_of(db.string() + suffix), 0600u) << suffix;
    }
    ::umask(old_mask);
}

// While the relay has its database open, another process (a backup, a second relay, sqlite3)
// must find SQLite's locks on it: without them it would take the database for unused and reset
// the shared-memory index the relay is reading, which ends the relay with SIGBUS.
TEST_F(SqliteStoreTest, TheOpenDatabaseKeepsItsLocksForOtherProcessesToSee) {
    const auto db = dir_ / "relay.sqlite";
    { std::ofstream(db.string()).flush(); }  // left readable by an older version
    ::chmod(db.c_str(), 0644);
    auto store = open();
    deliver_one(*store);
    // An open file description's lock query conflicts with this process's own record locks.
    const auto locked = [](const std::string& file) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        struct flock probe{};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        ::close(fd);  // drops this process's locks in turn: the store is not used after this
        return held;
    };
    EXPECT_TRUE(locked(db.string() + "-shm")) << "the shared-memory index is in use";
    EXPECT_EQ(mode_of(db.string()), 0600u);
}

// A full disk, made with a small tmpfs: deliveries are refused as "storage full", and an ack
// still goes through because the store gives up its reserve for it.
TEST_F(SqliteStoreTest, AckFreesSpaceOnAFullDisk) {
    const auto disk = dir_ / "disk";
    std::filesystem::create_directory(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=12m"), 0)
        << "mounting a small tmpfs needs root: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{disk};

    MailboxLimits limits = mailbox_only(1'000'000, 1ull << 40);
    auto opened = SqliteMailboxStore::open(disk / "relay.sqlite", limits, 2 * 1024 * 1024);
    ASSERT_TRUE(opened) << opened.error();
    auto store = std::move(opened).value();
    std::vector<EnvelopeId> ids;
    for (int i = 0; i < 10'000; ++i) {
        auto r = store->deliver(kAlice, kBob, Bytes(32 * 1024, static_cast<std::uint8_t>(i)), 1'000);
        if (!r) {
            EXPECT_EQ(r.error().kind, StoreError::Kind::StorageFull) << r.error().detail;
            break;
        }
        ids.push_back(r->id);
    }
    ASSERT_GT(ids.size(), 10u);
    // Leave no byte free: the WAL emptied and the rest of the disk taken by another file.
    sqlite3_exec(RawConnection(disk / "relay.sqlite").db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    {
        std::ofstream filler((disk / "filler").string(), std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }
    auto refused = store->deliver(kAlice, kBob, Bytes(32 * 1024, 1), 1'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StoreError::Kind::StorageFull);

    auto page = store->fetch(kBob, 2, 1'000);
    ASSERT_TRUE(page) << page.error().detail;
    EXPECT_EQ(page->envelopes.size(), 2u);
    const EnvelopeId taken[] = {ids[0], ids[1]};
    auto acked = store->ack(kBob, taken);
    ASSERT_TRUE(acked) << acked.error().detail;
    EXPECT_EQ(*acked, 2u);
    EXPECT_FALSE(store->reserve_in_place());
    EXPECT_EQ(store->fetch(kBob, 1, 1'000)->envelopes.at(0).id, ids[2]);
}

TEST_F(SqliteStoreTest, OpenFailureNamesThePath) {
    const auto path = dir_ / "missing" / "relay.sqlite";
    auto store = SqliteMailboxStore::open(path, {});
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find(path.string()), std::string::npos) << store.error();
}

}  // namespace

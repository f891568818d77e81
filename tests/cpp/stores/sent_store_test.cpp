/*
 * Exercises a JSON-backed list of sent files: add() gives a record its id, mark_received() turns a
 * waiting record into a received one, and save() followed by load() must bring back equal records.
 * Each test works in its own temporary directory, so nothing passes between them. The result of
 * load() is tested before use: a missing file gives an empty store, a damaged one an error whose
 * text is checked.
 */
#include <gtest/gtest.h>


#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"
#include "yol/stores/sent_store.hpp"

namespace {

using namespace yol::stores;
using yol::test::TempDir;

const std::string kAnn(64, 'a');
const std::string kBob(64, 'b');

// The starting state follows from the way: Direct begins as Delivered, anything else as Waiting.
// The id stays empty because add() returns the record with one; received_at starts at 0 and no
// relay is named.
SentRecord to(const std::string& peer, std::string filename, std::uint64_t size, std::uint64_t at, SentWay way) {
    return {{}, peer, std::move(filename), size, at, way, way == SentWay::Direct ? SentState::Delivered : SentState::Waiting, 0, std::nullopt};
}

TEST(SentStore, AReceiptMarksOnlyTheWaitingVaultItNamesAndSurvivesAReload) {
    TempDir dir;
    const auto path = dir / "sent.json";
    auto s = SentStore::load(path);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->records().empty());
    const std::string relayed = s->add(to(kAnn, "a.vault.json", 10, 1000, SentWay::Relay)).id;
    const std::string direct = s->add(to(kAnn, "b.vault.json", 20, 2000, SentWay::Direct)).id;
    // Same name, size and time as the first record, so only the peer tells the two apart.
    s->add(to(kBob, "a.vault.json", 10, 1000, SentWay::Relay));
    EXPECT_EQ(relayed.size(), 32u);
    EXPECT_NE(relayed, direct);

    struct Case { std::string peer; VaultReceipt receipt; bool marks; };
    // The rows share one store, so their order matters. The first three each change one field of
    // the waiting record, and the last repeats a receipt that has already moved it out of Waiting.
    for (const Case& c : std::vector<Case>{
             {kAnn, {"a.vault.json", 11, 1000}, false},  // another size
             {kAnn, {"a.vault.json", 10, 1001}, false},  // another clock reading
             {kAnn, {"x.vault.json", 10, 1000}, false},  // another name
             {kBob, {"b.vault.json", 20, 2000}, false},  // another peer's vault
             {kAnn, {"b.vault.json", 20, 2000}, false},  // delivered directly already
             {kAnn, {"a.vault.json", 10, 1000}, true},
             {kAnn, {"a.vault.json", 10, 1000}, false},  // the same receipt twice
         }) {
        const auto marked = s->mark_received(c.peer, c.receipt, 5000);
        EXPECT_EQ(marked.has_value(), c.marks) << c.receipt.filename << " " << c.receipt.size << " " << c.receipt.sent_at;
        if (marked) {
            EXPECT_EQ(*marked, relayed);
        }
    }
    ASSERT_TRUE(s->save());
    EXPECT_TRUE(yol::test::is_owner_only(path));

    auto again = SentStore::load(path);
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->records().size(), 3u);
    EXPECT_EQ(again->records(), s->records());
    // Records keep the order they were added in, so index 0 is the relayed vault and index 2 is
    // Bob's.
    EXPECT_EQ(again->records()[0].state, SentState::Received);
    EXPECT_EQ(again->records()[0].received_at, 5000u);
    EXPECT_EQ(again->records()[2].state, SentState::Waiting) << "Bob's copy still waits";
}

TEST(SentStore, KeepsTheNewestRecordsAndRefusesDamagedFiles) {
    TempDir dir;
    auto s = SentStore::load(dir / "sent.json");
    ASSERT_TRUE(s);
    // Times run from 0 to kMaxSentRecords + 4. Going five over the limit drops times 0 to 4, which
    // leaves 5 at the front.
    for (std::uint64_t i = 0; i < kMaxSentRecords + 5; ++i) s->add(to(kAnn, "v", 1, i, SentWay::Relay));
    ASSERT_EQ(s->records().size(), kMaxSentRecords);
    EXPECT_EQ(s->records().front().sent_at, 5u);

    const struct {
        const char* doc;
        const char* error_start;
    } cases[] = {
        {"[", "sent decode: "},
        {R"({"schema":"YOL-SENT-V9","records":[]})", "unsupported sent schema: YOL-SENT-V9 (expected YOL-SENT-V1)"},
        {R"({"schema":"YOL-SENT-V1","records":[{"id":"x","peer_id":"p","filename":"f","size":1,"sent_at":1,"way":"pigeon","state":"waiting","received_at":0}]})",
         "sent decode: unknown way `pigeon`"},
        {R"({"schema":"YOL-SENT-V1"})", "sent decode: missing field"},
    };
    for (const auto& c : cases) {
        yol::test::write_file(dir / "bad.json", c.doc);
        auto bad = SentStore::load(dir / "bad.json");
        ASSERT_FALSE(bad) << c.doc;
        // rfind with position 0 can match only at the start, so this is a prefix test and the
        // parser's own wording may follow.
        EXPECT_EQ(bad.error().rfind(c.error_start, 0), 0u) << bad.error();
    }
}

}  // namespace

namespace {

// The relay that took a vault is kept when known; files written before that key load as they are.
TEST(SentStore, TheRelayThatTookAVaultIsKeptAndOlderRecordsLoadWithoutIt) {
    TempDir dir;
    const auto path = dir / "sent.json";
    yol::test::write_file(path, R"({"schema":"YOL-SENT-V1","records":[{"id":")" + std::string(32, '1') +
                                    R"(","peer_id":")" + kAnn + R"(","filename":"old.vault.json","size":1,"sent_at":1,)"
                                    R"("way":"relay","state":"waiting","received_at":0}]})");
    auto s = SentStore::load(path);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->records().size(), 1u);
    EXPECT_EQ(s->records()[0].relay, std::nullopt);

    auto rec = to(kAnn, "new.vault.json", 2, 2, SentWay::Relay);
    rec.relay = "127.0.0.1:7002";
    s->add(rec);
    ASSERT_TRUE(s->save());
    const std::string text = yol::test::read_file(path);
    // Equal positions rule out a second key; the reload below shows that the one key is there. The
    // colon in the pattern keeps the value in "way": "relay" from matching.
    EXPECT_EQ(text.find("\"relay\": "), text.rfind("\"relay\": ")) << "only the new record names one: " << text;
    auto again = SentStore::load(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->records()[1].relay, "127.0.0.1:7002");
    EXPECT_EQ(again->records()[0].relay, std::nullopt);
}

}  // namespace

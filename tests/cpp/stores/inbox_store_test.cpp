/*
 * Drives InboxStore through a temporary directory: whole vaults or pieces go in, the index is
 * saved, and a second load shows what survived. Files under inbox/ appear as vaults and pieces are
 * added, while inbox.json changes only at save, so several tests play on the gap between the two.
 * Envelope ids are remembered apart from the items, which is how a repeated delivery is
 * recognised. Bounds are handed over in InboxLimits at load; tidy then applies those on waiting
 * time and on unknown senders, and the room_for calls answer for paired peers and for the disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"
#include "yol/base/atomic_file.hpp"
#include "yol/base/file_system.hpp"
#include "yol/stores/inbox_store.hpp"

namespace {

using namespace yol::stores;
using yol::test::TempDir;
namespace fs = std::filesystem;

// Sender ids of 64 hex digits. The index has no field for pairing: a test makes a sender a paired
// peer by naming it in the list given to tidy, or by passing true to the room_for calls, as the
// room test does for both kAnn and kOther.
const std::string kAnn(64, 'a'), kStranger(64, 'e'), kOther(64, 'f');

// The iterators cannot convert to bytes, so the braces pick the range constructor; a char of 0x80
// or above keeps its bit pattern.
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The time of receipt is not part of the meta: it is the last argument of add_vault and add_part,
// so a test can move that clock while the rest stays fixed.
VaultMeta meta(const std::string& sender, const std::string& filename = "v.vault.json") {
    return {sender, filename, std::nullopt, 1000, Arrival::Relay};
}

// Cuts piece `index` out of the whole. substr shortens the last one: 1,000 bytes in chunks of 300
// give 100 bytes at index 3. An index that starts past the end would throw. `count` is taken as
// given, not worked out from the chunk, so a test can announce a shape that does not match, and
// the transfer id is fixed so that pieces from one sender belong together.
VaultPart part(const std::string& whole, std::uint32_t index, std::uint32_t count, std::size_t chunk) {
    const std::string piece = whole.substr(index * chunk, chunk);
    return {"t1", index, count, whole.size(), bytes_of(piece)};
}

// Every state and both ways of arrival, as the store has always written them.
constexpr const char* kStoredIndex = R"({
  "schema": "YOL-INBOX-V1",
  "dropped_unknown": 3,
  "items": [
    {
      "id": "0123456789abcdef0123456789abcdef",
      "sender_hex": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "filename": "a.vault.json",
      "note": "hi",
      "size": 10,
      "sent_at": 1000,
      "received_at": 2000,
      "arrival": "direct",
      "state": "complete"
    },
    {
      "id": "11111111111111111111111111111111",
      "sender_hex": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
      "filename": "b.vault.json",
      "note": null,
      "size": 300,
      "sent_at": 1001,
      "received_at": 2001,
      "arrival": "relay",
      "state": "receiving",
      "transfer_id": "t1",
      "part_count": 3,
      "parts_held": [
        0,
        2
      ]
    },
    {
      "id": "22222222222222222222222222222222",
      "sender_hex": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "filename": "c.vault.json",
      "note": null,
      "size": 400,
      "sent_at": 1002,
      "received_at": 2002,
      "arrival": "relay",
      "state": "incomplete"
    }
  ],
  "seen": {
    "00112233445566778899aabbccddeeff": 2000
  }
})";

// The text must come back byte for byte, so key order, two-space indent and the lack of a final
// newline are all part of the format. An unopened item must therefore be saved without any mark
// for it. None of the three items has a file under inbox/ here, so load must also accept an index
// whose vaults are absent.
TEST(InboxStore, ReadsAnExistingIndexAndWritesItBackUnchanged) {
    TempDir dir;
    const fs::path index = dir.path() / "inbox.json";
    // write_file_atomic gives back something that is true on failure, so ASSERT_FALSE is the check
    // for success.
    ASSERT_FALSE(yol::write_file_atomic(index, std::string_view(kStoredIndex)));
    auto s = InboxStore::load(dir.path());
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->items().size(), 3u);
    EXPECT_EQ(s->items()[0].arrival, Arrival::Direct);
    EXPECT_EQ(s->items()[0].state, ItemState::Complete);
    EXPECT_EQ(s->items()[1].arrival, Arrival::Relay);
    EXPECT_EQ(s->items()[1].state, ItemState::Receiving);
    EXPECT_EQ(s->items()[2].state, ItemState::Incomplete);
    // Written before items could be marked opened: none was.
    for (const auto& it : s->items()) EXPECT_FALSE(it.opened) << it.id;
    ASSERT_TRUE(s->save());
    auto written = yol::read_file_bytes(index);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, kStoredIndex);

    // A state or way this store never wrote is damage, not something to guess at.
    std::string odd = kStoredIndex;
    // 12 is the length of the word with both its quotes (10 letters and 2), so exactly the third
    // item's state is swapped and the document stays valid JSON.
    odd.replace(odd.find("\"incomplete\""), 12, "\"postponed\"");
    ASSERT_FALSE(yol::write_file_atomic(index, odd));
    auto refused = InboxStore::load(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("unknown state `postponed`"), std::string::npos) << refused.error();
}

TEST(InboxStore, KeepsVaultsAcrossReloadsInPrivateFilesAndStoresAnEnvelopeOnce) {
    TempDir dir;
    auto s = InboxStore::load(dir.path());
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->items().empty());

    const std::string vault = R"({"v":2,"ct":"abc"})";
    auto added = s->add_vault(meta(kAnn), bytes_of(vault), "00112233445566778899aabbccddeeff", 5000);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, AddOutcome::Stored);
    // The envelope id decides what is a duplicate, not the time. The later time 5001 must leave no
    // trace: after the reload there is one item and it still says 5000.
    EXPECT_EQ(*s->add_vault(meta(kAnn), bytes_of(vault), "00112233445566778899aabbccddeeff", 5001),
              AddOutcome::Duplicate);
    ASSERT_TRUE(s->save());

    auto again = InboxStore::load(dir.path());
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->items().size(), 1u);
    const InboxItem& it = again->items()[0];
    // Compares the whole item, so a field that is lost in saving shows here even when no line
    // below names it.
    EXPECT_EQ(it, s->items()[0]);
    EXPECT_EQ(it.sender_hex, kAnn);
    EXPECT_EQ(it.size, vault.size());
    EXPECT_EQ(it.received_at, 5000u);
    EXPECT_TRUE(again->seen("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(*again->read_vault(it.id), bytes_of(vault));
    EXPECT_TRUE(yol::test::is_owner_only(dir / "inbox.json"));
    // The vault's file name is built from the item's id, so the index entry is enough to find it.
    EXPECT_TRUE(yol::test::is_owner_only(dir / ("inbox/" + it.id + ".vault")));

    // Opened once: the mark survives a reload, and the vault stays until it is removed.
    EXPECT_FALSE(it.opened);
    // An id that no item carries is answered with false and is not an error.
    EXPECT_FALSE(again->mark_opened("00000000000000000000000000000000"));
    EXPECT_TRUE(again->mark_opened(it.id));
    // The mark has to be saved before the third store can see it, since that one knows only what
    // the files hold.
    ASSERT_TRUE(again->save());
    auto reopened = InboxStore::load(dir.path());
    ASSERT_TRUE(reopened) << reopened.error();
    ASSERT_EQ(reopened->items().size(), 1u);
    EXPECT_TRUE(reopened->items()[0].opened);
    EXPECT_EQ(*reopened->read_vault(it.id), bytes_of(vault));

    // Removed: gone with its file; still remembered as taken in.
    EXPECT_TRUE(again->remove(it.id));
    EXPECT_FALSE(again->remove(it.id));
    EXPECT_FALSE(fs::exists(dir / ("inbox/" + it.id + ".vault")));
    EXPECT_EQ(again->read_vault(it.id).error(), "no inbox item: " + it.id);
    EXPECT_TRUE(again->seen("00112233445566778899aabbccddeeff"));
}

TEST(InboxStore, AVaultWrittenButNeverIndexedIsClearedAtLoad) {
    TempDir dir;
    auto s = InboxStore::load(dir.path());
    ASSERT_TRUE(s->add_vault(meta(kAnn), bytes_of("kept"), "aa", 1));
    ASSERT_TRUE(s->save());
    ASSERT_TRUE(s->add_vault(meta(kAnn), bytes_of("crash"), "bb", 2));  // never saved
    // Loading a second store from the same directory stands for a restart after a crash between
    // add_vault and save. Load has to drop the file that no item names, and the envelope must not
    // count as seen: if "bb" were remembered without its vault, a new delivery would be turned
    // away as a duplicate and the vault lost.
    auto again = InboxStore::load(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->items().size(), 1u);
    EXPECT_FALSE(again->seen("bb"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "inbox")) ++files;
    EXPECT_EQ(files, 1u);
}

// Covers text that is not JSON, a schema name the store does not know, an item without its
// required form, and a missing dropped_unknown. That counter is required, unlike the opened mark,
// whose absence simply means not opened.
TEST(InboxStore, RefusesDamagedIndexes) {
    const struct {
        const char* doc;
        const char* error_start;
    } cases[] = {
        {"{", "inbox decode: "},
        {R"({"schema":"YOL-INBOX-V9","dropped_unknown":0,"items":[],"seen":{}})", "unsupported inbox schema: YOL-INBOX-V9"},
        {R"({"schema":"YOL-INBOX-V1","dropped_unknown":0,"items":[{"id":"../../x"}],"seen":{}})", "inbox decode: "},
        {R"({"schema":"YOL-INBOX-V1","items":[],"seen":{}})", "inbox decode: missing field"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        yol::test::write_file(dir / "inbox.json", c.doc);
        auto s = InboxStore::load(dir.path());
        ASSERT_FALSE(s) << c.doc;
        // rfind with position 0 can match only at the start, so 0 means the error begins with the
        // expected words and npos means it does not.
        EXPECT_EQ(s.error().rfind(c.error_start, 0), 0u) << s.error();
    }
}

// 1,000 bytes in chunks of 300 make pieces of 300, 300, 300 and 100 bytes. Piece 1 is held back
// until after a reload, so the join has to combine pieces taken in by two store objects.
TEST(InboxStore, PiecesInAnyOrderJoinIntoTheVaultByteForByte) {
    TempDir dir;
    auto s = InboxStore::load(dir.path());
    std::string whole;
    // The pattern repeats every 256 bytes, which does not divide 300, so the pieces start with
    // different bytes (0, 52, 104, 156) and a join in the wrong order would show. It also holds
    // zero bytes and bytes above 0x7f, which handling as text could spoil.
    for (int i = 0; i < 1000; ++i) whole += static_cast<char>(i * 7);
    const std::size_t chunk = 300;  // 4 pieces
    const std::uint32_t order[] = {2, 0, 3};
    for (auto idx : order) {
        auto r = s->add_part(meta(kAnn), part(whole, idx, 4, chunk), "e" + std::to_string(idx), 10);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, AddOutcome::Stored);
    }
    // The same piece again in another envelope, and one that disagrees on the shape.
    EXPECT_EQ(*s->add_part(meta(kAnn), part(whole, 0, 4, chunk), "e9", 11), AddOutcome::Duplicate);
    // This transfer began with 4 pieces, so one that claims 5 is refused and must leave the item
    // as it was.
    EXPECT_EQ(*s->add_part(meta(kAnn), part(whole, 1, 5, chunk), "e8", 11), AddOutcome::Rejected);
    ASSERT_EQ(s->items().size(), 1u);
    EXPECT_EQ(s->items()[0].state, ItemState::Receiving);
    // Held pieces are listed by index, not by arrival: they came as 2, 0, 3.
    EXPECT_EQ(s->items()[0].parts_held, (std::vector<std::uint32_t>{0, 2, 3}));
    ASSERT_TRUE(s->save());

    auto again = InboxStore::load(dir.path());  // pieces survive a restart
    ASSERT_TRUE(again) << again.error();
    // Piece 1 is still missing because the earlier try was refused. The piece that fills the last
    // gap is answered with Completed instead of Stored.
    EXPECT_EQ(*again->add_part(meta(kAnn), part(whole, 1, 4, chunk), "e1", 12), AddOutcome::Completed);
    ASSERT_EQ(again->items().size(), 1u);
    const auto& it = again->items()[0];
    EXPECT_EQ(it.state, ItemState::Complete);
    EXPECT_EQ(it.size, whole.size());
    EXPECT_EQ(*again->read_vault(it.id), bytes_of(whole));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "inbox")) ++files;
    EXPECT_EQ(files, 1u) << "pieces deleted once joined";
}

// The piece arrives at 10,000 and may wait 1,000. At 10,900 it has waited 900 and stays; at 11,001
// it has waited 1,001, so its file is deleted. The item itself stays in the list as Incomplete, so
// the loss can be shown to the user.
TEST(InboxStore, PiecesThatWaitPastTheLifetimeAreReportedIncomplete) {
    TempDir dir;
    InboxLimits limits;
    limits.partial_lifetime_ms = 1000;
    auto s = InboxStore::load(dir.path(), limits);
    const std::string whole(100, 'x');
    ASSERT_TRUE(s->add_part(meta(kAnn), part(whole, 0, 2, 50), "p0", 10'000));
    // Naming kAnn as a peer keeps the bounds on unknown senders out of this test, so only the
    // waiting time can change the item.
    s->tidy({kAnn}, 10'900);
    EXPECT_EQ(s->items()[0].state, ItemState::Receiving);
    s->tidy({kAnn}, 11'001);
    EXPECT_EQ(s->items()[0].state, ItemState::Incomplete);
    EXPECT_TRUE(s->items()[0].parts_held.empty());
    EXPECT_FALSE(fs::exists(dir / ("inbox/" + s->items()[0].id + "-0.part")));
    // An item that is listed but unfinished gets another error than an id that is not listed at
    // all.
    EXPECT_EQ(s->read_vault(s->items()[0].id).error(), "inbox item not complete: " + s->items()[0].id);
}

// Strangers share one bound: s1 and s3 come from one sender and s2 from another, yet the oldest
// goes first whoever sent it. With 150 bytes allowed, 300 held falls to 200 without s1 and to 100
// without s2, where dropping stops.
TEST(InboxStore, UnknownSendersAreBoundedOldestFirstAndPairedPeersNeverDropped) {
    const struct {
        std::size_t max_items;
        std::uint64_t max_bytes;
        std::vector<std::string> expect_left;  // filenames
    } cases[] = {
        {2, 1'000'000, {"s2", "ann", "s3"}},  // count: the oldest stranger's item goes
        {10, 150, {"ann", "s3"}},             // bytes: 100 each, 150 allowed -> two strangers' go
        {0, 0, {"ann"}},                      // none allowed: only the peer's item stays
    };
    for (const auto& c : cases) {
        TempDir dir;
        InboxLimits limits;
        limits.unknown_max_items = c.max_items;
        limits.unknown_max_bytes = c.max_bytes;
        auto s = InboxStore::load(dir.path(), limits);
        const auto v = bytes_of(std::string(100, 'v'));
        // Adding goes through even when the case allows strangers nothing; the bounds take effect
        // at tidy.
        ASSERT_TRUE(s->add_vault(meta(kStranger, "s1"), v, "1", 1));
        ASSERT_TRUE(s->add_vault(meta(kOther, "s2"), v, "2", 2));
        ASSERT_TRUE(s->add_vault(meta(kAnn, "ann"), v, "3", 3));
        ASSERT_TRUE(s->add_vault(meta(kStranger, "s3"), v, "4", 4));
        const auto dropped = s->tidy({kAnn}, 5);
        std::vector<std::string> left;
        for (const auto& it : s->items()) left.push_back(it.filename);
        EXPECT_EQ(left, c.expect_left) << c.max_items << "/" << c.max_bytes;
        EXPECT_EQ(dropped, 4 - left.size());
        // tidy returns what this call dropped, while dropped_unknown is the total that the index
        // keeps. They agree here because the store is new and tidied once.
        EXPECT_EQ(s->dropped_unknown(), 4 - left.size());
    }
}

// Measures the files themselves, so the store's own held_bytes can be checked against the disk. It
// reads direct entries only and does not go into subdirectories.
std::uint64_t bytes_under(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) total += fs::file_size(e.path());
    return total;
}

TEST(InboxStore, PiecesNeverHoldMoreThanTheVaultTheyAnnounce) {
    // A stranger announces a vault of 1,000 bytes in 256 pieces and sends 1,000 bytes in each.
    TempDir dir;
    auto s = InboxStore::load(dir.path());
    std::vector<AddOutcome> outcomes;
    for (std::uint32_t i = 0; i < 10; ++i) {
        const VaultPart p{"t1", i, 256, 1000, std::vector<std::uint8_t>(1000, 'x')};
        outcomes.push_back(*s->add_part(meta(kStranger), p, "e" + std::to_string(i), 10 + i));
    }
    EXPECT_EQ(outcomes.front(), AddOutcome::Stored);
    // The first piece already fills the announced 1,000 bytes, so each of the other nine would go
    // beyond it.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), AddOutcome::Rejected), 9);
    EXPECT_EQ(bytes_under(dir / "inbox"), 1000u);
    ASSERT_EQ(s->items().size(), 1u);
    EXPECT_EQ(s->items()[0].held_bytes, 1000u);
    EXPECT_TRUE(s->seen("e5")) << "a refused piece is acknowledged, not fetched again";

    // Honest pieces that add up to the announced size still make the vault.
    const std::string whole(90, 'w');
    for (std::uint32_t i = 0; i < 3; ++i) {
        const VaultPart p{"t2", i, 3, whole.size(), bytes_of(whole.substr(i * 30, 30))};
        // 30 + 30 + 30 reaches the announced 90 exactly, which must be allowed. The last piece
        // answers Completed and the others Stored, hence the check only against Rejected.
        EXPECT_NE(*s->add_part(meta(kAnn), p, "h" + std::to_string(i), 30), AddOutcome::Rejected);
    }
    EXPECT_EQ(s->items().back().state, ItemState::Complete);
}

TEST(InboxStore, StrangersAreBoundedByTheBytesOnDiskAlsoAfterARestart) {
    TempDir dir;
    InboxLimits limits;
    limits.unknown_max_bytes = 1000;
    {
        // The inner scope ends this store before the next one loads, so nothing can carry over
        // except through the files.
        auto s = InboxStore::load(dir.path(), limits);
        // 100 bytes held of a vault announced as 8,000: the announcement alone takes no room.
        const VaultPart p{"t1", 0, 80, 8000, std::vector<std::uint8_t>(100, 'p')};
        ASSERT_EQ(*s->add_part(meta(kStranger, "partial"), p, "e1", 1), AddOutcome::Stored);
        ASSERT_TRUE(s->add_vault(meta(kOther, "whole"), std::vector<std::uint8_t>(500, 'v'), "e2", 2));
        ASSERT_TRUE(s->save());
    }
    auto s = InboxStore::load(dir.path(), limits);  // the pieces' bytes are read from their files
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->items()[0].held_bytes, 100u);
    // With an empty list of peers every sender counts as unknown: 100 bytes of pieces and a vault
    // of 500.
    EXPECT_EQ(s->tidy({}, 3), 0u) << "600 bytes on disk are within 1,000";
    ASSERT_TRUE(s->add_vault(meta(kOther, "more"), std::vector<std::uint8_t>(500, 'v'), "e3", 4));
    // Dropping the partial item's 100 bytes leaves 500 + 500, exactly the bound, and that is
    // allowed to stay.
    EXPECT_EQ(s->tidy({}, 5), 1u) << "1,100 bytes: the oldest goes";
    EXPECT_EQ(s->items()[0].filename, "whole");
    EXPECT_LE(bytes_under(dir / "inbox"), 1000u);
}

TEST(InboxStore, RoomForANewVaultHoldsEachPairedPeerToItsShareAndEveryoneAboveTheDiskFloor) {
    const std::vector<std::uint8_t> v(100, 'v');
    // Opens a new transfer: the piece carries 150 bytes, but it announces a vault of 300.
    const VaultPart new_transfer{"t9", 0, 2, 300, std::vector<std::uint8_t>(150, 'p')};
    const struct {
        const char* what;
        InboxLimits limits;
        // nullopt means there is room. `vault` and `piece` are the answers for Ann.
        // `stranger_vault` is also expected for another paired peer and for the rest of a transfer
        // already begun, since of these bounds only the disk floor reaches them.
        std::optional<NoRoom> vault, piece, stranger_vault;
    } cases[] = {
        {"within every bound", {}, std::nullopt, std::nullopt, std::nullopt},
        {"items", {.peer_max_items = 3}, NoRoom::PeerQuota, NoRoom::PeerQuota, std::nullopt},
        {"bytes", {.peer_max_bytes = 350}, NoRoom::PeerQuota, NoRoom::PeerQuota, std::nullopt},
        {"vaults arriving", {.peer_max_arriving = 1}, std::nullopt, NoRoom::PeerQuota, std::nullopt},
        {"disk floor", {.min_free_disk_bytes = UINT64_MAX / 2}, NoRoom::DiskFloor, NoRoom::DiskFloor, NoRoom::DiskFloor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        InboxLimits room;  // filled under the default bounds, then looked at under the case's
        auto s = InboxStore::load(dir.path(), room);
        ASSERT_TRUE(s->add_vault(meta(kAnn), v, "1", 1));
        ASSERT_TRUE(s->add_vault(meta(kAnn), v, "2", 2));
        ASSERT_TRUE(s->add_part(meta(kAnn), {"t1", 0, 2, 100, std::vector<std::uint8_t>(50, 'p')}, "3", 3));
        ASSERT_TRUE(s->save());
        // Ann's use is now 3 items and 300 bytes. A fourth item breaks a bound of 3; another 100
        // bytes make 400, above 350. With one arrival allowed, a whole vault still fits because it
        // does not arrive in pieces, but a second transfer does not. No real disk has UINT64_MAX /
        // 2 bytes free, so that floor refuses everything.
        auto held = InboxStore::load(dir.path(), c.limits);
        ASSERT_TRUE(held);
        // Ann holds 3 items, 300 bytes (the arriving vault counted whole), one vault arriving.
        EXPECT_EQ(held->room_for_vault(kAnn, true, v.size()), c.vault);
        EXPECT_EQ(held->room_for_part(kAnn, true, new_transfer), c.piece);
        EXPECT_EQ(held->room_for_vault(kStranger, false, v.size()), c.stranger_vault);
        EXPECT_EQ(held->room_for_vault(kOther, true, v.size()), c.stranger_vault) << "another peer has its own share";
        // The rest of a vault already arriving was counted when it began.
        const VaultPart rest{"t1", 1, 2, 100, std::vector<std::uint8_t>(50, 'p')};
        EXPECT_EQ(held->room_for_part(kAnn, true, rest), c.stranger_vault);
    }
}

}  // namespace

#include <stdexcept>

#include <gtest/gtest.h>

#include "yol/app/identity_access.hpp"
#include "yol/app/state.hpp"
#include "support/file_identity.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace yol::app;
using yol::test::TempDir;
using yol::test::read_file;

TEST(SharedState, SaveSnapshotAndBackupTime) {
    TempDir dir;
    PeerState peers(dir / "data/peers.json", yol::stores::PeerStore{});
    ChatState chats(dir / "data/chat-messages.json", yol::stores::ChatStore{});

    ASSERT_TRUE(record_backup(peers, "2024-01-01T00:00:00.000000000Z"));
    auto loaded = yol::stores::PeerStore::load(peers.path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->last_backup_at, "2024-01-01T00:00:00.000000000Z");
    auto snap = snapshot(peers);
    ASSERT_TRUE(snap);
    EXPECT_EQ(*snap, *loaded);

    (void)chats.store.with([](yol::stores::ChatStore& s) { s.append("p", {"i", yol::stores::ChatDirection::Outgoing, "t", 1, yol::stores::ChatStatus::Sending}); });
    ASSERT_TRUE(save_chat_store(chats));
    EXPECT_NE(read_file(chats.path).find("\"sending\""), std::string::npos);

    // A save failure reports the store's display text and keeps the change in memory.
    PeerState blocked(dir / "data/peers.json/x.json", yol::stores::PeerStore{});
    auto failed = record_backup(blocked, "later");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("io: ", 0), 0u) << failed.error();
    EXPECT_EQ(snapshot(blocked)->last_backup_at, "later");

    // A broken lock stops every use of that store only.
    EXPECT_THROW((void)peers.store.with([](yol::stores::PeerStore&) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    const std::string poisoned = "peer store mutex poisoned: poisoned lock: another task failed inside";
    EXPECT_EQ(snapshot(peers).error(), poisoned);
    EXPECT_EQ(save_peer_store(peers).error(), poisoned);
    EXPECT_EQ(record_backup(peers, "x").error(), poisoned);
    EXPECT_TRUE(save_chat_store(chats));
}

// peers.json is replaced only when its content changes: every relay connection and direct
// session reads the own identity through a save, and must not rewrite the file from memory.
TEST(SharedState, ThePeerFileIsWrittenOnlyWhenItChanged) {
    TempDir dir;
    PeerState peers(dir / "data/peers.json", yol::stores::PeerStore{});
    // A replaced file is a new one (written aside, renamed over): its inode tells a rewrite.
    auto inode = [&] { return yol::test::file_identity(peers.path); };

    ASSERT_TRUE(ensure_identity_and_save(peers, "Ann", "desk"));  // a new identity: written
    const auto first = inode();
    ASSERT_NE(first, 0u);
    const std::string bytes = read_file(peers.path);
    ASSERT_TRUE(ensure_identity_and_save(peers, "Ann", "desk"));
    ASSERT_TRUE(save_peer_store(peers));
    EXPECT_EQ(inode(), first) << "nothing changed: not rewritten";
    EXPECT_EQ(read_file(peers.path), bytes);

    ASSERT_TRUE(record_backup(peers, "2024-01-01T00:00:00Z"));
    const auto backed_up = inode();
    EXPECT_NE(backed_up, first) << "a new backup time is a change";
    ASSERT_TRUE(record_backup(peers, "2024-01-01T00:00:00Z"));
    ASSERT_TRUE(ensure_identity_and_save(peers, "Ann", "desk"));
    EXPECT_EQ(inode(), backed_up) << "the same time again is none";

    // A change is written; a failed write is tried again at the next save.
    ASSERT_TRUE(peers.store.with([](yol::stores::PeerStore& s) {
        s.peers.push_back({"p1", "Bob", "phone", "key", "2024-01-01T00:00:00Z", "", {}, {}});
    }));
    std::filesystem::rename(dir / "data", dir / "gone");
    yol::test::write_file(dir / "data", "a file where the folder was");
    EXPECT_FALSE(save_peer_store(peers));
    std::filesystem::remove(dir / "data");
    std::filesystem::rename(dir / "gone", dir / "data");
    EXPECT_EQ(read_file(peers.path).find("\"Bob\""), std::string::npos);
    ASSERT_TRUE(save_peer_store(peers));
    EXPECT_NE(read_file(peers.path).find("\"Bob\""), std::string::npos);
    EXPECT_NE(read_file(peers.path), bytes);
}

}  // namespace

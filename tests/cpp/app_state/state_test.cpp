#include <stdexcept>

#include <gtest/gtest.h>

#include "yol/app/state.hpp"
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

}  // namespace

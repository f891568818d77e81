#include <gtest/gtest.h>

#include <filesystem>

#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"
#include "yol/base/dir_lock.hpp"

namespace {

namespace fs = std::filesystem;
using yol::DirLock;
using yol::ErrorCode;
using yol::test::TempDir;

TEST(DirLock, OneHolderAtATimeUntilItIsReleased) {
    TempDir dir;
    const auto data = dir / "a/b";
    auto first = DirLock::acquire(data);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(first->held());
    // Made private: the directory and the empty lock file are the user's alone.
    EXPECT_TRUE(yol::test::is_owner_only(data));
    EXPECT_TRUE(yol::test::is_owner_only(data / "yol.lock"));
    EXPECT_EQ(fs::file_size(data / "yol.lock"), 0u);

    // A second open of the file is refused, in this process as in another.
    auto second = DirLock::acquire(data);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::InUse);
    EXPECT_EQ(second.error().text, "the data directory is in use by another YOL process: " + data.string());

    // Moving keeps it held; the last owner's end releases it.
    DirLock moved = std::move(*first);
    EXPECT_FALSE(DirLock::acquire(data));
    moved = DirLock();
    EXPECT_TRUE(DirLock::acquire(data));
}

TEST(DirLock, APlantedLinkIsNotFollowed) {
    TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data);
    yol::test::write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", data / "yol.lock");
    auto lock = DirLock::acquire(data);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, ErrorCode::Io);
    EXPECT_EQ(yol::test::read_file(dir / "victim"), "keep");

    // A data directory that is a file is refused as well.
    yol::test::write_file(dir / "file", "");
    EXPECT_FALSE(DirLock::acquire(dir / "file"));
}

}  // namespace

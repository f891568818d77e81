#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/file_faults.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"
#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"

namespace {

using namespace yol;
using yol::test::DiskFullAt;
using yol::test::is_owner_only;
using yol::test::names_in;
using yol::test::read_file;
using yol::test::TempDir;
using yol::test::write_file;
namespace fs = std::filesystem;
using Names = std::set<std::string>;

// Readable by others: 0644 on POSIX; on Windows what the folder's entries grant (write_file
// sets nothing of its own).
void make_shared(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(AtomicFile, TemporaryNamesAreHiddenBesideTheTargetAndDiffer) {
    const fs::path target = "/data/dir/peers.json";
    const fs::path a = random_temp_path_for(target), b = random_temp_path_for(target);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), target.parent_path());
    const std::string name = a.filename().string();
    ASSERT_EQ(name.size(), std::string(".peers.json.").size() + 12 + 4) << name;
    EXPECT_EQ(name.substr(0, 12), ".peers.json.");
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
}

// A link planted where the old writer put its fixed temporary name, or in the target's own
// place, never leads a write out of the directory.
TEST(AtomicFile, PlantedLinksLeaveTheirTargetsAlone) {
    TempDir outside, data;
    const fs::path victim = outside / "victim";
    write_file(victim, "precious");
    make_shared(victim);
    fs::create_symlink(victim, data / "peers.json.tmp");

    ASSERT_FALSE(write_file_atomic(data / "peers.json", "new"));
    EXPECT_EQ(read_file(data / "peers.json"), "new");
    EXPECT_TRUE(is_owner_only(data / "peers.json"));

    fs::create_symlink(victim, data / "chat-messages.json");
    ASSERT_FALSE(write_file_atomic(data / "chat-messages.json", "chat"));
    EXPECT_FALSE(fs::is_symlink(data / "chat-messages.json"));
    EXPECT_EQ(read_file(data / "chat-messages.json"), "chat");

    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(is_owner_only(victim));
    EXPECT_EQ(names_in(data.path()), (Names{"chat-messages.json", "peers.json", "peers.json.tmp"}));

    // The file layer itself: an existing name, link or not, is never opened.
    const fs::path link = data / "link";
    fs::create_symlink(outside / "nowhere", link);
    auto created = NewFile::create(link, FileAccess::Private);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), EEXIST);
    EXPECT_FALSE(fs::exists(outside / "nowhere"));
}

TEST(AtomicFile, FailuresLeaveNoTemporaryFileAndTheTargetAsItWas) {
    TempDir dir;
    // Rename onto a non-empty directory.
    write_file(dir / "peers.json/keep", "old");
    auto renamed = write_file_atomic(dir / "peers.json", "new");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->stage, AtomicWriteError::Stage::Rename);
    EXPECT_EQ(renamed->code, ErrorCode::Io);
    EXPECT_EQ(read_file(dir / "peers.json/keep"), "old");
    EXPECT_EQ(names_in(dir.path()), Names{"peers.json"});

    // A write the file system refuses part-way.
    write_file(dir / "sent.json", "old");
    {
        DiskFullAt full(4);
        auto written = write_file_atomic(dir / "sent.json", "longer than four bytes");
        ASSERT_TRUE(written);
        EXPECT_EQ(written->stage, AtomicWriteError::Stage::Write);
        EXPECT_EQ(written->code, ErrorCode::StorageFull);
        EXPECT_EQ(written->os_text, os_error_text(ENOSPC));
    }
    EXPECT_EQ(read_file(dir / "sent.json"), "old");
    EXPECT_EQ(names_in(dir.path()), (Names{"peers.json", "sent.json"}));

    // A parent that is a file.
    auto mkdir = write_file_atomic(dir / "sent.json/sub/x.json", "x");
    ASSERT_TRUE(mkdir);
    EXPECT_EQ(mkdir->stage, AtomicWriteError::Stage::Mkdir);
    EXPECT_EQ(read_file(dir / "sent.json"), "old");
}

TEST(AtomicFile, AccessSetsTheNewFilesMode) {
    TempDir dir;
    // A shared file is readable by others under the usual mask.
    const auto old_mask = ::umask(022);
    ASSERT_FALSE(replace_file_whole(dir / "saved.txt", "shared", FileAccess::Shared));
    ::umask(old_mask);
    ASSERT_FALSE(replace_file_whole(dir / "key.json", "private", FileAccess::Private));
    // Replacing keeps nothing of the old file's access.
    write_file(dir / "wide.json", "old");
    make_shared(dir / "wide.json");
    ASSERT_FALSE(write_file_atomic(dir / "wide.json", "new"));
    EXPECT_FALSE(is_owner_only(dir / "saved.txt"));
    EXPECT_TRUE(is_owner_only(dir / "key.json"));
    EXPECT_TRUE(is_owner_only(dir / "wide.json"));
    EXPECT_EQ(read_file(dir / "wide.json"), "new");
}

}  // namespace

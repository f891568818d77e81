// Non-ASCII names survive every crossing between our UTF-8 texts and the system's paths: a
// data directory and a vault file made, found, read and named back in error texts. On Windows
// the narrow forms (`path(std::string)`, `path.string()`) would turn them into the ANSI code page.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "yol/base/atomic_file.hpp"
#include "yol/base/dir_lock.hpp"
#include "yol/base/file_system.hpp"
#include "yol/base/utf8_path.hpp"

namespace {

namespace fs = std::filesystem;

// Latin, Cyrillic, CJK and an emoji (outside the BMP: a surrogate pair in UTF-16).
const std::string kDirName = "données-данные-資料-\xF0\x9F\x94\x91";
const std::string kVaultName = "café-ключ.vault.json";

TEST(Utf8Path, ANonAsciiDataDirAndVaultRoundTrip) {
    yol::test::TempDir tmp;
    const std::string dir_text = yol::utf8_of_path(tmp.path()) + "/" + kDirName;
    const fs::path dir = yol::path_from_utf8(dir_text);
    EXPECT_EQ(yol::utf8_of_path(dir.filename()), kDirName);

    ASSERT_FALSE(yol::create_private_dirs(dir));
    const std::string vault = R"({"v":2,"ct":"AAAA"})";
    ASSERT_FALSE(yol::replace_file_whole(dir / yol::path_from_utf8(kVaultName), vault, yol::FileAccess::Private));

    // Listed under the same names, and found again from the text alone.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp.path())) names.push_back(yol::utf8_of_path(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{kDirName});
    names.clear();
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(yol::utf8_of_path(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{kVaultName}) << "no temporary file left behind either";
    auto read = yol::read_file_bytes(yol::path_from_utf8(dir_text + "/" + kVaultName));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, vault);
}

TEST(Utf8Path, ErrorTextsNameTheDirectoryInUtf8) {
    yol::test::TempDir tmp;
    const fs::path dir = tmp.path() / yol::path_from_utf8(kDirName);
    auto first = yol::DirLock::acquire(dir);
    ASSERT_TRUE(first) << first.error().text;
    auto second = yol::DirLock::acquire(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, yol::ErrorCode::InUse);
    EXPECT_NE(second.error().text.find(kDirName), std::string::npos) << second.error().text;
}

}  // namespace

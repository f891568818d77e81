/*
 * Checks how the app picks its data directory, loads its stores from it and takes ownership of it.
 * The directory comes from the environment, so the cases set the variables themselves. Loading
 * gives either the stores or an error that names the store that failed, with peers read before
 * chats. The last test starts several apps in one process on real directories under a temporary
 * one, and compares file contents and file identity around each start to see what was touched.
 */
#include <gtest/gtest.h>


#include <future>
#include <map>

#include "lib/startup.hpp"
#include "support/fake_shell.hpp"
#include "support/file_identity.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace yol::app;
using yol::test::ScopedEnv;
using yol::test::TempDir;
using yol::test::read_file;
using yol::test::write_file;

#ifdef _WIN32
// The roaming application-data folder, which the system also names in APPDATA.
TEST(Startup, ResolveDataDir) {
    auto r = resolve_data_dir();
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(r)) << std::get<std::string>(r);
    const char* appdata = std::getenv("APPDATA");
    // Building a path from a null pointer is undefined, so the test has to stop here when the
    // variable is absent.
    ASSERT_TRUE(appdata);
    EXPECT_EQ(std::get<std::filesystem::path>(r), std::filesystem::path(appdata) / "com.brightfold.yol");
}
#else
TEST(Startup, ResolveDataDir) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string expected;  // path, or error text prefix
    };
    // A relative, empty or absent XDG_DATA_HOME gives the same result: the directory under HOME.
    // With both variables absent an error is due, and expected then holds the start of its text.
    const std::vector<Case> cases = {
        {"/x/data", "/h", "/x/data/com.brightfold.yol"},
        {"relative/data", "/h", "/h/.local/share/com.brightfold.yol"},
        {std::nullopt, "/h", "/h/.local/share/com.brightfold.yol"},
        {"", "/h", "/h/.local/share/com.brightfold.yol"},
        {std::nullopt, std::nullopt, "app_data_dir: "},
    };
    for (const auto& c : cases) {
        // Both variables are set for each row, the absent ones too, so the result does not depend
        // on the environment the tests run in.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        auto r = resolve_data_dir();
        // The row does not say which outcome it wants. A path where an error was due still fails,
        // because it cannot equal the error prefix.
        if (auto* p = std::get_if<std::filesystem::path>(&r))
            EXPECT_EQ(p->string(), c.expected);
        else
            EXPECT_EQ(std::get<std::string>(r).rfind(c.expected, 0), 0u) << std::get<std::string>(r);
    }
}
#endif

TEST(Startup, LoadStores) {
    TempDir dir;
    // This directory is not created here: loading must work without it and, as checked below, must
    // not create it.
    auto data = dir / "fresh";
    auto fresh = load_stores(data);
    ASSERT_TRUE(std::holds_alternative<Stores>(fresh)) << std::get<yol::Error>(fresh).text;
    auto& stores = std::get<Stores>(fresh);
    EXPECT_EQ(stores.peers->path, data / "peers.json");
    EXPECT_EQ(stores.chats->path, data / "chat-messages.json");
    EXPECT_FALSE(std::filesystem::exists(data));

    struct Case {
        std::optional<std::string> peers, chats;
        std::string error_prefix;
    };
    // Peers are loaded first, so a row that is to fail in the chat store needs a peer file that
    // loads.
    const std::string good_peers = R"({"schema":"YOL-PEER-STORE-V1","version":"0.29.0","peers":[]})";
    // An empty string writes an empty file, while nullopt writes none. The column is where parsing
    // stopped: 1 for an empty file, 2 after the single brace.
    const std::vector<Case> cases = {
        {"", std::nullopt, "peer store init: internal bug: store decode: parse error at line 1, column 1"},
        // The chat store is not looked at when the peer store fails.
        {R"({"schema":"YOL-PEER-STORE-V9","version":"","peers":[]})", "",
         "peer store init: internal bug: unsupported store schema: YOL-PEER-STORE-V9 (expected YOL-PEER-STORE-V1)"},
        {good_peers, "{", "chat store init: chat store decode: parse error at line 1, column 2"},
        {good_peers, R"({"schema":"YOL-CHAT-V2","conversations":{}})",
         "chat store init: unsupported chat schema: YOL-CHAT-V2 (expected YOL-CHAT-V1)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto d = dir / ("case" + std::to_string(n++));
        std::filesystem::create_directories(d);
        if (c.peers) write_file(d / "peers.json", *c.peers);
        if (c.chats) write_file(d / "chat-messages.json", *c.chats);
        auto r = load_stores(d);
        ASSERT_TRUE(std::holds_alternative<yol::Error>(r)) << d;
        EXPECT_EQ(std::get<yol::Error>(r).text.rfind(c.error_prefix, 0), 0u) << std::get<yol::Error>(r).text;
    }
}

// One owner per data directory: a second start on a held directory is refused before it reads
// or writes anything, and the directory is free again once the owner ended.
TEST(Startup, ASecondStartOnAHeldDirectoryIsRefusedAndChangesNothing) {
    TempDir dir;
    const auto data = dir / "data";
    yol::test::FakeShell shell;
    auto first = start_app(shell, data, Online::No);
    ASSERT_TRUE(std::holds_alternative<Started>(first)) << std::get<yol::Error>(first).text;
    // Turns the callback into a plain return value. Waiting on the future keeps the promise, which
    // the callback holds by reference, alive until the answer is in.
    auto own_public_hex = [](Started& started) {
        std::promise<CommandResult> answer;
        started.app->invoke("pairing_own_public_hex", nlohmann::ordered_json::object(),
                            [&](CommandResult r) { answer.set_value(std::move(r)); });
        return answer.get_future().get();
    };
    // Loading alone writes no file, so the identity is asked for before the snapshot, which
    // expects peers.json on disk.
    ASSERT_TRUE(own_public_hex(std::get<Started>(first)).ok);
    // Must be a valid chat file, since the later start on this directory loads it.
    write_file(data / "chat-messages.json", R"({"schema":"YOL-CHAT-V1","conversations":{}})");
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(data)) before[e.path().filename().string()] = read_file(e.path());
    ASSERT_TRUE(before.contains("peers.json"));
    ASSERT_TRUE(before.contains("yol.lock"));
    EXPECT_TRUE(yol::test::is_owner_only(data / "yol.lock"));

    auto second = start_app(shell, data, Online::No);
    ASSERT_TRUE(std::holds_alternative<yol::Error>(second));
    EXPECT_EQ(std::get<yol::Error>(second).code, yol::ErrorCode::InUse);
    EXPECT_EQ(std::get<yol::Error>(second).text,
              "the data directory is in use by another YOL process: " + data.string());
    std::map<std::string, std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(data)) after[e.path().filename().string()] = read_file(e.path());
    EXPECT_EQ(after, before);

    // Another directory is no concern of this owner.
    auto elsewhere = start_app(shell, dir / "other", Online::No);
    EXPECT_TRUE(std::holds_alternative<Started>(elsewhere));

    first = yol::make_error(yol::ErrorCode::Io, "ended");  // the owner ends: its lock goes with it
    // There is no retry, so the lock must be free by the time the assignment above returns.
    auto next = start_app(shell, data, Online::No);
    ASSERT_TRUE(std::holds_alternative<Started>(next)) << std::get<yol::Error>(next).text;

    // The peer file as loaded is not rewritten by reading the identity through a save.
    auto inode = [&] { return yol::test::file_identity(data / "peers.json"); };
    // Equal contents would not show a save of the same bytes; the identity differs if a new file
    // took the old one's place.
    const auto loaded = inode();
    EXPECT_TRUE(own_public_hex(std::get<Started>(next)).ok);
    EXPECT_EQ(inode(), loaded);
}

}  // namespace

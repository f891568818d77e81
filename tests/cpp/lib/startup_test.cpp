#include <gtest/gtest.h>

#include "lib/startup.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace yol::app;
using yol::test::ScopedEnv;
using yol::test::TempDir;
using yol::test::write_file;

TEST(Startup, ResolveDataDir) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string expected;  // path, or error text prefix
    };
    const std::vector<Case> cases = {
        {"/x/data", "/h", "/x/data/com.brightfold.yol"},
        {"relative/data", "/h", "/h/.local/share/com.brightfold.yol"},
        {std::nullopt, "/h", "/h/.local/share/com.brightfold.yol"},
        {"", "/h", "/h/.local/share/com.brightfold.yol"},
        {std::nullopt, std::nullopt, "app_data_dir: "},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        auto r = resolve_data_dir();
        if (auto* p = std::get_if<std::filesystem::path>(&r))
            EXPECT_EQ(p->string(), c.expected);
        else
            EXPECT_EQ(std::get<std::string>(r).rfind(c.expected, 0), 0u) << std::get<std::string>(r);
    }
}

TEST(Startup, LoadStores) {
    TempDir dir;
    auto data = dir / "fresh";
    auto fresh = load_stores(data);
    ASSERT_TRUE(std::holds_alternative<Stores>(fresh)) << std::get<std::string>(fresh);
    auto& stores = std::get<Stores>(fresh);
    EXPECT_EQ(stores.peers->path, data / "peers.json");
    EXPECT_EQ(stores.chats->path, data / "chat-messages.json");
    EXPECT_FALSE(std::filesystem::exists(data));

    struct Case {
        std::optional<std::string> peers, chats;
        std::string error_prefix;
    };
    const std::string good_peers = R"({"schema":"YOL-PEER-STORE-V1","version":"0.29.0","peers":[]})";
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
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << d;
        EXPECT_EQ(std::get<std::string>(r).rfind(c.error_prefix, 0), 0u) << std::get<std::string>(r);
    }
}

}  // namespace

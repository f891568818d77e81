#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lib/notice.hpp"
#include "lib/preferences.hpp"
#include "support/app_fixture.hpp"

namespace {

using namespace yol::app;
using yol::test::AppHarness;
using yol::test::read_file;
using yol::test::show;
using yol::test::write_file;
using Json = nlohmann::ordered_json;

const Json kNothing = Json::parse(R"({"pairName":null,"pairDevice":null,"saveFolder":null,"openFolder":null,
                                      "windowWidth":null,"windowHeight":null})");

TEST(Settings, CheckedOneKeyAtATimeAndKeptPrivately) {
    AppHarness h;
    EXPECT_EQ(show(h.run("settings_get")), "ok " + kNothing.dump());

    std::string accents;
    for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";
    struct Case {
        Json key, value;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"pairName", "Alice", ""},
        {"pairDevice", accents, ""},  // 64 characters, 128 bytes
        {"pairDevice", accents + "x", "setting pairDevice must be at most 64 characters"},
        {"pairName", 42, "setting pairName must be a text"},
        {"saveFolder", "/home/alice/Vaults", ""},
        {"openFolder", "relative/folder", "setting openFolder must be an absolute folder path"},
        {"windowWidth", 800, ""},
        {"windowWidth", 519, "setting windowWidth must be a whole number from 520 to 10000"},
        {"windowHeight", 600.5, "setting windowHeight must be a whole number from 560 to 10000"},
        {"windowHeight", "600", "setting windowHeight must be a whole number from 560 to 10000"},
        {"password", "hunter2", "unknown setting: password"},
        {"PairName", "Alice", "unknown setting: PairName"},
    };
    for (const auto& c : cases) {
        auto r = h.run("settings_set", {{"key", c.key}, {"value", c.value}});
        if (c.error.empty())
            EXPECT_TRUE(r.ok) << c.key << ": " << show(r);
        else
            EXPECT_EQ(show(r), "error " + c.error) << c.key;
    }
    EXPECT_EQ(h.run("settings_set", {{"key", "pairName"}}).error, "command settings_set missing required key value");
    ASSERT_TRUE(h.run("settings_set", {{"key", "saveFolder"}, {"value", nullptr}}).ok);  // null forgets

    Json want = kNothing;
    want["pairName"] = "Alice";
    want["pairDevice"] = accents;
    want["windowWidth"] = 800;
    EXPECT_EQ(show(h.run("settings_get")), "ok " + want.dump());

    const auto file = h.dir / "data" / "preferences.json";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Json::parse(read_file(file)).dump(),
              Json({{"pair_name", "Alice"}, {"pair_device", accents}, {"window_width", 800}}).dump());
}

TEST(Settings, ADamagedFileIsForgottenNotFatal) {
    AppHarness h;
    const auto file = h.dir / "data" / "preferences.json";
    write_file(file, "{not json");
    EXPECT_EQ(show(h.run("settings_get")), "ok " + kNothing.dump());
    ASSERT_TRUE(h.run("settings_set", {{"key", "pairName"}, {"value", "Bob"}}).ok);
    EXPECT_EQ(Json::parse(read_file(file))["pair_name"], "Bob");

    // Bad values are dropped one by one; sizes out of range are brought into it.
    write_file(file, R"({"pair_name": 7, "pair_device": "desk", "window_width": 300, "window_height": 90000})");
    const Preferences p = load_preferences(file);
    EXPECT_FALSE(p.pair_name);
    EXPECT_EQ(p.pair_device, "desk");
    EXPECT_EQ(start_window_size(p), std::make_pair(520, 10000));
    EXPECT_EQ(start_window_size(Preferences{}), std::make_pair(1100, 820));
}

TEST(Notify, NameOnlyNoticesForTheBackground) {
    AppHarness h;
    struct Case {
        Json args;
        std::string result;  // "id|title|tab" or the error
    };
    const std::vector<Case> cases = {
        {{{"kind", "chat"}, {"sender", "Alice"}}, "chat:Alice|New message from Alice|chat"},
        {{{"kind", "vault"}, {"sender", "Bob"}}, "vault:Bob|Bob sent you a vault|pair"},
        {{{"kind", "vault"}, {"sender", "Bob"}, {"tab", "open"}}, "vault:Bob|Bob sent you a vault|open"},
        {{{"kind", "mail"}, {"sender", "Bob"}}, "unknown notice kind: mail"},
        {{{"kind", "chat"}, {"sender", "Bob"}, {"tab", "secret"}}, "unknown tab: secret"},
        {{{"kind", "chat"}, {"sender", ""}}, "notice sender must be 1 to 64 characters of valid UTF-8"},
        {{{"kind", "chat"}, {"sender", std::string(65, 'a')}}, "notice sender must be 1 to 64 characters of valid UTF-8"},
        {{{"kind", "chat"}, {"sender", "Eve\nmeet at 7"}}, "notice sender must not hold control characters"},
        {{{"kind", "chat"}}, "command notify missing required key sender"},
    };
    for (const auto& c : cases) {
        const auto before = h.shell.notices().size();
        auto r = h.run("notify", c.args);
        if (!r.ok) {
            EXPECT_EQ(r.error, c.result) << c.args.dump();
            EXPECT_EQ(h.shell.notices().size(), before);
            continue;
        }
        ASSERT_EQ(h.shell.notices().size(), before + 1) << c.args.dump();
        const auto n = h.shell.notices().back();
        EXPECT_EQ(n.id + "|" + n.title + "|" + n.tab, c.result);
    }

    // The window decides: a notice only when it is not what the user looks at.
    EXPECT_FALSE(notice_wanted(true, true));
    EXPECT_TRUE(notice_wanted(false, true));
    EXPECT_TRUE(notice_wanted(true, false));
    EXPECT_TRUE(notice_wanted(false, false));
}

}  // namespace

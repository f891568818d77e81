/*
 * Checks two groups of commands through AppHarness: the stored preferences and the notices shown
 * to the user. For preferences it follows a value from settings_set through checking into
 * preferences.json and back out of settings_get, and then reads a damaged file directly with
 * load_preferences. For notices it compares what notify hands to the shell with a short expected
 * text. Tables of cases run against one harness, so later checks also depend on what the earlier
 * cases left behind.
 */
#include <gtest/gtest.h>


#include "lib/notice.hpp"
#include "lib/preferences.hpp"
#include "support/app_fixture.hpp"
#include "support/owner_only.hpp"

namespace {

using namespace yol::app;
using yol::test::AppHarness;
using yol::test::read_file;
using yol::test::show;
using yol::test::write_file;
using Json = nlohmann::ordered_json;

// settings_get names all seven settings even when none is set, with null for the missing ones. The
// answer is compared as text, so the order here must be the order of the answer.
const Json kNothing = Json::parse(R"({"pair_name":null,"pair_device":null,"save_folder":null,"open_folder":null,
                                      "window_width":null,"window_height":null,"lock_seconds":null})");

// The command takes its map under the one key "values"; a setting passed at the top level is
// refused as a missing key.
Json set_args(Json values) { return {{"values", std::move(values)}}; }

TEST(Settings, CheckedAllOrNoneAndKeptPrivately) {
    AppHarness h;
    EXPECT_EQ(show(h.run("settings_get")), "ok " + kNothing.dump());

    std::string accents;
    // Each round adds one two-byte character. The limit counts characters, so 64 of them fit, and
    // one more "x" makes 65 and is refused.
    for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";
    struct Case {
        Json values;
        std::string error;  // empty: accepted
    };
    // The cases share one harness and run in order. Accepted values add up, and a refused case
    // must leave them as they were, which is checked after the loop.
    const std::vector<Case> cases = {
        {{{"pair_name", "Alice"}, {"pair_device", accents}}, ""},  // 64 characters, 128 bytes
        {{{"pair_device", accents + "x"}}, "setting pair_device must be at most 64 characters"},
        {{{"pair_name", 42}}, "setting pair_name must be a text"},
        {{{"save_folder", std::filesystem::absolute("Vaults").string()}, {"window_width", 800}}, ""},
        {{{"open_folder", "relative/folder"}}, "setting open_folder must be an absolute folder path"},
        {{{"window_width", 519}}, "setting window_width must be a whole number from 520 to 10000"},
        {{{"window_height", 600.5}}, "setting window_height must be a whole number from 560 to 10000"},
        {{{"window_height", "600"}}, "setting window_height must be a whole number from 560 to 10000"},
        // One bad key refuses the whole change.
        {{{"pair_name", "Mallory"}, {"password", "hunter2"}}, "unknown setting: password"},
        {{{"pairName", "Alice"}}, "unknown setting: pairName"},
        {"Alice", "invalid args `values` for command `settings_set`: expected a map of settings"},
    };
    for (const auto& c : cases) {
        auto r = h.run("settings_set", set_args(c.values));
        if (c.error.empty())
            EXPECT_TRUE(r.ok) << c.values.dump() << ": " << show(r);
        else
            EXPECT_EQ(show(r), "error " + c.error) << c.values.dump();
    }
    EXPECT_EQ(h.run("settings_set", {{"pair_name", "x"}}).error, "command settings_set missing required key values");
    ASSERT_TRUE(h.run("settings_set", set_args({{"save_folder", nullptr}})).ok);  // null forgets

    // What has to remain: "Alice" and not "Mallory", whose change also held an unknown key, and no
    // save_folder, since null removed it after it had been accepted.
    Json want = kNothing;
    want["pair_name"] = "Alice";
    want["pair_device"] = accents;
    want["window_width"] = 800;
    EXPECT_EQ(show(h.run("settings_get")), "ok " + want.dump());

    const auto file = h.dir / "data" / "preferences.json";
    EXPECT_TRUE(yol::test::is_owner_only(file));
    // The file holds only the settings that have a value; the nulls are filled in when
    // settings_get answers.
    EXPECT_EQ(Json::parse(read_file(file)).dump(),
              Json({{"pair_name", "Alice"}, {"pair_device", accents}, {"window_width", 800}}).dump());
}

TEST(Settings, ADamagedFileIsForgottenNotFatal) {
    AppHarness h;
    const auto file = h.dir / "data" / "preferences.json";
    // Text that does not parse counts as no settings at all, and the next successful save replaces
    // it.
    write_file(file, "{not json");
    EXPECT_EQ(show(h.run("settings_get")), "ok " + kNothing.dump());
    ASSERT_TRUE(h.run("settings_set", set_args({{"pair_name", "Bob"}})).ok);
    EXPECT_EQ(Json::parse(read_file(file))["pair_name"], "Bob");

    // Bad values are dropped one by one; sizes out of range are brought into it.
    write_file(file, R"({"pair_name": 7, "pair_device": "desk", "window_width": 300, "window_height": 90000})");
    // The number 7 is no text, so pair_name is dropped while pair_device beside it is kept.
    const Preferences p = load_preferences(file);
    EXPECT_FALSE(p.pair_name);
    EXPECT_EQ(p.pair_device, "desk");
    // A width of 300 is raised to the minimum of 520 and a height of 90000 is cut to 10000, so a
    // stored size out of range still gives a usable window. With nothing stored the size is 1100
    // by 820.
    EXPECT_EQ(start_window_size(p), std::make_pair(520, 10000));
    EXPECT_EQ(start_window_size(Preferences{}), std::make_pair(1100, 820));
}

TEST(Notify, NameOnlyNoticesForTheBackground) {
    AppHarness h;
    struct Case {
        Json args;
        std::string result;  // "id|title|tab" or the error
    };
    // The id is made of kind and sender. Without a tab, a chat notice opens "chat" and a vault
    // notice "pair"; a given tab replaces that if it is a known one.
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
        // Counted before each case, so a refused call must add no notice and an accepted one
        // exactly one.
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

/*
 * Checks the bridge that takes JSON command requests from a page, passes them to a dispatcher and
 * sends back JSON replies, and that pushes events to the page as script text. Requests that fail
 * validation are answered at once, while valid ones wait until serve() installs the dispatcher.
 * Each test records replies and scripts in a harness and compares the parsed JSON, except for the
 * event script, which is compared as exact text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge.hpp"

namespace {

using yol::app::CommandResult;
using yol::shell::Bridge;
using Json = nlohmann::ordered_json;

// Records every answer; a fake dispatcher decides what each command does with its callback.
struct Harness {
    std::vector<std::string> scripts;
    // The callback captures this, so a harness must not be copied or moved once built. The scripts
    // vector is declared first so that it exists before the bridge and outlives it.
    Bridge bridge{[this](std::string s) { scripts.push_back(std::move(s)); }};
    std::vector<std::string> answers;
    Bridge::Reply reply() {
        return [this](std::string a) { answers.push_back(std::move(a)); };
    }
};

Json parsed(const std::string& text) { return Json::parse(text); }

TEST(Bridge, RejectsForeignPagesAndMalformedRequestsAtOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> request;
        bool ours;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"foreign page", R"({"name":"x","args":{}})", false, "the command bridge serves only the application's own page"},
        {"not text", std::nullopt, true, "malformed bridge request"},
        {"not JSON", "{", true, "malformed bridge request"},
        {"not an object", "[1]", true, "malformed bridge request"},
        {"name not a string", R"({"name":5})", true, "malformed bridge request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;  // not served yet: rejections must not wait for setup
        // An absent request stands for a message that was not text, as distinct from text that is
        // not valid JSON.
        h.bridge.handle(c.request ? std::optional<std::string_view>(*c.request) : std::nullopt, c.ours, h.reply());
        ASSERT_EQ(h.answers.size(), 1u);
        EXPECT_EQ(parsed(h.answers[0]), (Json{{"ok", false}, {"error", c.error}}));
    }
}

TEST(Bridge, QueuesUntilServedThenAnswersEachRequestOnce) {
    Harness h;
    std::vector<std::pair<std::string, Json>> seen;
    h.bridge.handle(R"({"name":"first","args":{"a":1}})", true, h.reply());
    h.bridge.handle(R"({"name":"second","args":null})", true, h.reply());
    EXPECT_TRUE(h.answers.empty());

    // Installing the dispatcher runs the two queued requests in arrival order before serve()
    // returns, so the checks below need no waiting.
    h.bridge.serve([&](std::string name, Json args, std::function<void(CommandResult)> done) {
        seen.emplace_back(name, args);
        if (name == "first") {
            done(CommandResult::success(Json{{"v", "é"}}));
            done(CommandResult::failure("late second answer"));  // ignored
        } else {
            done(CommandResult::failure("nope"));
        }
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "first");
    EXPECT_EQ(seen[1].second, Json::object());  // null args become {}
    // Three calls to done were made for two requests; the first answer to "first" wins.
    ASSERT_EQ(h.answers.size(), 2u);
    EXPECT_EQ(parsed(h.answers[0]), (Json{{"ok", true}, {"value", {{"v", "é"}}}}));
    EXPECT_EQ(parsed(h.answers[1]), (Json{{"ok", false}, {"error", "nope"}}));
}

TEST(Bridge, ACommandThatDropsItsCallbackStillAnswers) {
    Harness h;
    // The handler returns without calling done, and its destruction has to produce the reply, or
    // the page would wait forever.
    h.bridge.serve([](std::string, Json, std::function<void(CommandResult)>) {});
    h.bridge.handle(R"({"name":"lost"})", true, h.reply());
    ASSERT_EQ(h.answers.size(), 1u);
    EXPECT_EQ(parsed(h.answers[0]), (Json{{"ok", false}, {"error", "command ended without an answer"}}));
}

TEST(Bridge, EventScriptCarriesNameAndPayloadAsJson) {
    Harness h;
    h.bridge.emit("chat://new", Json{{"text", "</script>\"\n"}});
    ASSERT_EQ(h.scripts.size(), 1u);
    // The payload's quote and newline must arrive escaped, since raw ones would end or break the
    // string literal in the script. The leading check makes the script do nothing on a page that
    // has not defined the hook.
    EXPECT_EQ(h.scripts[0],
              "window.__YOL_EMIT__ && window.__YOL_EMIT__(\"chat://new\", {\"text\":\"</script>\\\"\\n\"});");
}

}  // namespace

/*
 * Runs commands by name with JSON arguments and pins the answers that come back, including the
 * exact wording of rejections. Some tests use the harness's default commands; others hand it a
 * small table of their own to probe argument decoding or to make a body throw. Bodies are
 * coroutines returning a CommandResult, and a failure in decoding or in the body also reaches the
 * caller as an error text. The last test keeps two commands waiting on dialogs at once and checks
 * that their answers are not mixed up.
 */
#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace {

using namespace yol::app;
using yol::test::AppHarness;
using yol::test::show;
using Json = nlohmann::ordered_json;

// One refused call: the command name, its arguments and the full error text, compared exactly.
struct RejectionCase {
    std::string name;
    Json args;
    std::string error;
};

// Names are matched with their case. An absent argument is a "missing required key", and so is one
// looked up in an array of arguments, while a key present with null is an "invalid type". Inside
// the payload struct an absent member is worded differently again, as a "missing field".
TEST(Dispatch, BridgeRejections) {
    AppHarness h;
    const std::vector<RejectionCase> cases = {
        {"nope", Json::object(), "Command nope not found"},
        {"Save_vault_file", Json::object(), "Command Save_vault_file not found"},
        {"COPY_TO_CLIPBOARD", {{"text", "x"}}, "Command COPY_TO_CLIPBOARD not found"},
        {"save_vault_file", {{"filename", "a.json"}, {"text", "t"}}, "command save_vault_file missing required key payload"},
        {"copy_to_clipboard", Json::object(), "command copy_to_clipboard missing required key text"},
        {"copy_to_clipboard", Json::array({"x"}), "command copy_to_clipboard missing required key text"},
        {"copy_to_clipboard", {{"text", nullptr}},
         "invalid args `text` for command `copy_to_clipboard`: invalid type: null, expected a string"},
        {"copy_to_clipboard", {{"text", 5}},
         "invalid args `text` for command `copy_to_clipboard`: invalid type: integer `5`, expected a string"},
        {"save_vault_file", {{"payload", "x"}},
         "invalid args `payload` for command `save_vault_file`: invalid type: string \"x\", expected struct SavePayload"},
        {"save_vault_file", {{"payload", Json::array({"a"})}},
         "invalid args `payload` for command `save_vault_file`: invalid length 1, expected struct SavePayload with 2 elements"},
        {"save_vault_file", {{"payload", {{"filename", "a"}}}},
         "invalid args `payload` for command `save_vault_file`: missing field `text`"},
        {"save_vault_file", {{"payload", {{"filename", "a"}, {"text", false}}}},
         "invalid args `payload` for command `save_vault_file`: invalid type: boolean `false`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = h.run(c.name, c.args);
        EXPECT_FALSE(r.ok) << c.name << " " << c.args.dump();
        EXPECT_EQ(r.error, c.error) << c.name << " " << c.args.dump();
    }
    // Checked once after all the cases: a rejected call must not have opened a save dialog or
    // touched the clipboard, even when part of its payload was valid.
    EXPECT_TRUE(h.shell.save_requests().empty());
    EXPECT_TRUE(h.shell.clipboard().empty());
}

// A command with the argument kinds later commands use.
CommandTable probe_table() {
    // The body decodes a string, a byte sequence and an optional string, then echoes what it got,
    // so the tests can compare decoded values.
    CommandTable t;
    t.add("probe", [](App&, const Args& a) -> asio::awaitable<CommandResult> {
        auto peer = a.required<std::string>("peerId");
        auto bytes = a.required<Bytes>("vaultBytes");
        auto note = a.optional<std::string>("note");
        Json out = Json::object();
        out["peer"] = peer;
        out["bytes"] = bytes;
        // Both branches are wrapped in Json because a string and nullptr have no common type for
        // the conditional operator.
        out["note"] = note ? Json(*note) : Json(nullptr);
        co_return CommandResult::success(out);
    });
    return t;
}

TEST(Dispatch, ArgumentDecoding) {
    AppHarness h(probe_table());
    // Starts from valid arguments and lays the extra ones over them: a new key is added, an
    // existing one such as vaultBytes is replaced. The defaults 0 and 255 are the two ends of a
    // byte's range.
    auto args = [](Json extra) {
        Json a = {{"peerId", "p"}, {"vaultBytes", Json::array({0, 255})}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    };

    // null and absent mean the same for an optional key; unknown keys are ignored.
    for (const Json& a : {args({}), args({{"note", nullptr}}), args({{"other", 1}})}) {
        auto r = h.run("probe", a);
        ASSERT_TRUE(r.ok) << show(r);
        // An exact string can be compared because ordered_json keeps the order in which the body
        // inserted the members.
        EXPECT_EQ(r.value.dump(), R"({"peer":"p","bytes":[0,255],"note":null})");
    }
    auto with_note = h.run("probe", args({{"note", "hi"}}));
    EXPECT_EQ(with_note.value["note"], "hi") << show(with_note);

    // Whole numbers outside 0 to 255 are an "invalid value"; 1.5 and "1" are an "invalid type".
    // The first case is written out in full, since the helper would have supplied the peerId that
    // has to be missing.
    const std::vector<std::pair<Json, std::string>> bad = {
        {{{"peer_id", "p"}, {"vaultBytes", Json::array()}}, "command probe missing required key peerId"},
        {args({{"vaultBytes", Json::array({1, 256})}}),
         "invalid args `vaultBytes` for command `probe`: invalid value: integer `256`, expected u8"},
        {args({{"vaultBytes", Json::array({-1})}}),
         "invalid args `vaultBytes` for command `probe`: invalid value: integer `-1`, expected u8"},
        {args({{"vaultBytes", Json::array({1.5})}}),
         "invalid args `vaultBytes` for command `probe`: invalid type: floating point `1.5`, expected u8"},
        {args({{"vaultBytes", Json::array({"1"})}}),
         "invalid args `vaultBytes` for command `probe`: invalid type: string \"1\", expected u8"},
        {args({{"vaultBytes", "AAE"}}),
         "invalid args `vaultBytes` for command `probe`: invalid type: string \"AAE\", expected a sequence"},
        {args({{"note", 3}}), "invalid args `note` for command `probe`: invalid type: integer `3`, expected a string"},
    };
    for (const auto& [a, error] : bad) {
        auto r = h.run("probe", a);
        EXPECT_EQ(r.error, error) << a.dump();
    }
}

// An exception thrown while a store is held must produce one answer, leave that store refusing
// further use and leave the other store working.
TEST(Dispatch, ThrowingBodyIsAnsweredOnceAndBreaksTheLockItHeld) {
    CommandTable t;
    // Shared with the callback, which keeps its own reference to the counter.
    auto answers = std::make_shared<std::atomic<int>>(0);
    // The throw happens inside with(), while the peer store is held. The lambda only throws, so
    // its int return type has to be spelled out.
    t.add("explode", [](App& app, const Args&) -> asio::awaitable<CommandResult> {
        (void)app.peers().store.with([](yol::stores::PeerStore&) -> int { throw std::runtime_error("boom"); });
        co_return CommandResult::success();
    });
    // Reads the same store as the throwing command, so it is the one that meets the broken lock.
    t.add("peek", [](App& app, const Args&) -> asio::awaitable<CommandResult> {
        auto n = app.peers().store.with([](yol::stores::PeerStore& s) { return s.peers.size(); });
        if (!n) co_return CommandResult::failure(n.error());
        co_return CommandResult::success(*n);
    });
    t.add("peek_chat", [](App& app, const Args&) -> asio::awaitable<CommandResult> {
        auto n = app.chats().store.with([](yol::stores::ChatStore& s) { return s.conversations.size(); });
        if (!n) co_return CommandResult::failure(n.error());
        co_return CommandResult::success(*n);
    });
    AppHarness h(std::move(t));

    std::promise<CommandResult> first;
    // Only the first answer fills the promise, since setting it twice would throw. A second answer
    // would still raise the counter, which is checked further down.
    h.app->invoke("explode", Json::object(), [answers, &first](CommandResult r) {
        if (++*answers == 1) first.set_value(std::move(r));
    });
    auto fut = first.get_future();
    // The time limit turns a lost answer into a failure instead of a hang.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fut.get().error, "internal bug: boom");

    // Asked twice, because reporting the broken lock must not repair it.
    for (int i = 0; i < 2; ++i) {
        auto r = h.run("peek");
        EXPECT_EQ(r.error, "peer store mutex poisoned: poisoned lock: another task failed inside");
    }
    // Read after two more commands have finished, which gives a late second answer time to show
    // up.
    EXPECT_EQ(answers->load(), 1);
    // The chat store has a lock of its own and must be unaffected.
    auto chat = h.run("peek_chat");
    EXPECT_TRUE(chat.ok) << show(chat);
}

TEST(Dispatch, OverlappingCommandsAreEachAnswered) {
    AppHarness h;
    // One held reply per command, so both dialogs stay open until the test answers them.
    h.shell.script(yol::test::FakeShell::held());
    h.shell.script(yol::test::FakeShell::held());
    auto first = h.start("save_vault_file", {{"payload", {{"filename", "one.json"}, {"text", "1"}}}});
    auto second = h.start("save_vault_file", {{"payload", {{"filename", "two.json"}, {"text", "2"}}}});
    // Both dialogs must be waiting before the requests are read or answered; otherwise an index
    // might not exist yet.
    ASSERT_TRUE(h.shell.wait_for_held(2));

    // Answer the later dialog first.
    auto requests = h.shell.save_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The dialogs may have opened in either order, so the index is looked up by name. If
    // requests[0] is "one.json" the later one is 1, otherwise 0.
    int later = requests[0].suggested_name == "one.json" ? 1 : 0;
    // Uses the name that the request itself suggested, so the path always belongs to the dialog
    // being answered.
    auto path_for = [&](int i) { return (h.dir / requests[i].suggested_name).string(); };
    h.shell.answer_held(later, {DialogAnswer::Kind::Chosen, path_for(later)});
    h.shell.answer_held(1 - later, {DialogAnswer::Kind::Chosen, path_for(1 - later)});

    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r1 = first.get(), r2 = second.get();
    // The first command was answered last and must still get its own path. Replies handed out in
    // order of arrival would swap the two, and the file contents below would show it as well.
    EXPECT_EQ(r1.value["path"], (h.dir / "one.json").string()) << show(r1);
    EXPECT_EQ(r2.value["path"], (h.dir / "two.json").string()) << show(r2);
    EXPECT_EQ(yol::test::read_file(h.dir / "one.json"), "1");
    EXPECT_EQ(yol::test::read_file(h.dir / "two.json"), "2");
}

}  // namespace

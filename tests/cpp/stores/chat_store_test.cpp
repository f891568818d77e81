/*
 * Pins the chat history store: its exact file form, its parse errors, its status transitions, its
 * history limit and its behaviour when saving fails. Conversations map a peer id to an ordered
 * list of messages, and tests either fill them through append() or write to the map directly to
 * get past its trimming. Parsing is strict about structure but lenient about unknown keys and
 * values, which are kept through render(). The mutators report whether they changed or found
 * something, and the tests check those results along with the stored state.
 */
#include <gtest/gtest.h>

#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"
#include "yol/stores/chat_store.hpp"

namespace {

using namespace yol;
using namespace yol::stores;
using yol::test::TempDir;
using yol::test::read_file;
using yol::test::write_file;

const std::string kPeer(64, 'a');

// Id, text and time all derive from n, so msg(7) is "m7" with text "c7" at 1007, and an id shows
// which messages a trim removed.
ChatMessage msg(int n) { return {"m" + std::to_string(n), ChatDirection::Outgoing, "c" + std::to_string(n), 1000u + n, ChatStatus::Sent}; }

// Wraps one message in an otherwise valid document, so a decode error can only come from that
// message.
std::string message_doc(const std::string& message_json) {
    return R"({"schema":"YOL-CHAT-V1","conversations":{")" + kPeer + R"(":[)" + message_json + "]}}";
}

TEST(ChatStore, MissingFileLoadsEmptyAndIsNotCreated) {
    TempDir dir;
    auto path = dir / "data/chat-messages.json";
    auto s = ChatStore::load(path);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->schema, "YOL-CHAT-V1");
    EXPECT_TRUE(s->conversations.empty());
    // Not even the parent directory may appear: loading has no side effects on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(ChatStore, FileFormAndRoundTrip) {
    TempDir dir;
    auto path = dir / "new/dir/chat-messages.json";
    ChatStore empty;
    // Neither parent directory exists yet, so save() has to create the whole path.
    ASSERT_TRUE(empty.save(path));
    EXPECT_EQ(read_file(path), "{\n  \"schema\": \"YOL-CHAT-V1\",\n  \"conversations\": {}\n}");

    ChatStore s;
    // The timestamp is the largest u64, which a detour through a signed integer or a double would
    // not preserve. The text is itself JSON, so its quotes must be escaped on the way out.
    s.append(kPeer, {"id1", ChatDirection::Incoming, "{\"v\":1}", 18446744073709551615ull, ChatStatus::Delivered});
    // Indexing the map creates the entry. It must be written as [] and come back, not be dropped.
    s.conversations[std::string(64, 'b')];  // an empty conversation
    const std::string expected =
        "{\n"
        "  \"schema\": \"YOL-CHAT-V1\",\n"
        "  \"conversations\": {\n"
        "    \"" + kPeer + "\": [\n"
        "      {\n"
        "        \"id\": \"id1\",\n"
        "        \"direction\": \"incoming\",\n"
        "        \"text\": \"{\\\"v\\\":1}\",\n"
        "        \"timestamp\": 18446744073709551615,\n"
        "        \"status\": \"delivered\"\n"
        "      }\n"
        "    ],\n"
        "    \"" + std::string(64, 'b') + "\": []\n"
        "  }\n"
        "}";
    ASSERT_TRUE(s.save(path));
    EXPECT_EQ(read_file(path), expected);
    auto back = ChatStore::load(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
}

TEST(ChatStore, DecodeFailures) {
    const std::string ok = R"({"id":"i","direction":"d","text":"t","timestamp":5,"status":"s"})";
    struct Case {
        std::string text;
        std::string expected;
        // Set for syntax errors, where only the start of the message, up to the position, is fixed
        // and the parser's own wording after it is left open.
        bool prefix_only = false;
    };
    const std::vector<Case> cases = {
        {"", "chat store decode: parse error at line 1, column 1", true},
        {"{}\n{}", "chat store decode: parse error at line 2, column 1", true},
        {R"({"schema":"YOL-CHAT-V0","conversations":{}})", "unsupported chat schema: YOL-CHAT-V0 (expected YOL-CHAT-V1)"},
        {R"({"schema":"YOL-CHAT-V1"})", "chat store decode: missing field `conversations`"},
        {message_doc(R"({"id":"i","direction":"d","text":"t","timestamp":5})"), "chat store decode: missing field `status`"},
        {message_doc(R"({"id":"i","id":"j","direction":"d","text":"t","timestamp":5,"status":"s"})"),
         "chat store decode: duplicate field `id`"},
        {message_doc(R"({"id":"i","direction":"d","text":"t","timestamp":-1,"status":"s"})"),
         "chat store decode: invalid value: integer `-1`, expected u64"},
        {message_doc(R"({"id":"i","direction":"d","text":"t","timestamp":1.5,"status":"s"})"),
         "chat store decode: invalid type: floating point `1.5`, expected u64"},
        {message_doc(R"({"id":"i","direction":"d","text":"t","timestamp":1e3,"status":"s"})"),
         "chat store decode: invalid type: floating point `1000.0`, expected u64"},
        {message_doc(R"({"id":"i","direction":"d","text":"t","timestamp":"5","status":"s"})"),
         "chat store decode: invalid type: string \"5\", expected u64"},
        {R"({"schema":"YOL-CHAT-V1","conversations":[]})", "chat store decode: invalid type: sequence, expected a map"},
        // Two histories under one id: refusing the file keeps both on disk.
        {R"({"schema":"YOL-CHAT-V1","conversations":{"p":[],"p":[)" + ok + "]}}",
         "chat store decode: duplicate conversation `p`"},
    };
    for (const auto& c : cases) {
        auto s = ChatStore::parse(c.text);
        ASSERT_FALSE(s) << c.text;
        if (c.prefix_only)
            EXPECT_EQ(s.error().rfind(c.expected, 0), 0u) << s.error();
        else
            EXPECT_EQ(s.error(), c.expected);
    }

    // Unknown keys are skipped; direction and status values are not checked.
    auto lenient = ChatStore::parse(message_doc(R"({"id":"i","direction":"sideways","text":"t","timestamp":5,"status":"?","x":[1]})"));
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(lenient->conversations.at(kPeer).at(0).direction.text(), "sideways");
    // ... and are written back as they were, so another version's values survive a save.
    auto again = ChatStore::parse(lenient->render());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->conversations.at(kPeer).at(0).status.text(), "?");
    EXPECT_FALSE(again->conversations.at(kPeer).at(0).unread()) << "an unknown direction is not incoming";
}

TEST(ChatStore, StatusReadMarksAndIncomingLookup) {
    ChatStore s;
    // Holds a status outside the known set as raw text, the way a parsed file would deliver it.
    Tolerant<ChatStatus> odd;
    odd.unknown = "whatever";
    s.append(kPeer, {"a", ChatDirection::Incoming, "x", 1, ChatStatus::Delivered});
    s.append(kPeer, {"b", ChatDirection::Outgoing, "x", 2, ChatStatus::Sending});
    s.append(kPeer, {"c", ChatDirection::Incoming, "x", 3, odd});
    s.append("quiet", {"d", ChatDirection::Incoming, "x", 4, ChatStatus::Read});

    EXPECT_TRUE(s.set_status(kPeer, "b", ChatStatus::Sent));
    // An unknown id or an unknown peer gives false; no message or conversation is created for it.
    EXPECT_FALSE(s.set_status(kPeer, "zz", ChatStatus::Sent));
    EXPECT_FALSE(s.set_status("nobody", "b", ChatStatus::Sent));
    EXPECT_EQ(s.conversations.at(kPeer)[1].status, ChatStatus::Sent);

    EXPECT_TRUE(s.has_incoming(kPeer, "a"));
    EXPECT_FALSE(s.has_incoming(kPeer, "b")) << "outgoing with that id";
    EXPECT_FALSE(s.has_incoming("nobody", "a"));

    using Counts = std::map<std::string, std::uint32_t, std::less<>>;
    // For kPeer, "a" (delivered) and "c" (unrecognised status) count as unread and the outgoing
    // "b" does not, giving 2. A conversation with nothing unread is listed with 0, not left out.
    EXPECT_EQ(s.unread_counts(), (Counts{{std::string(kPeer), 2u}, {"quiet", 0u}}));
    EXPECT_TRUE(s.mark_read(kPeer));
    EXPECT_FALSE(s.mark_read(kPeer)) << "nothing left to mark";
    EXPECT_FALSE(s.mark_read("nobody"));
    EXPECT_EQ(s.unread_counts(), (Counts{{std::string(kPeer), 0u}, {"quiet", 0u}}));
    EXPECT_EQ(s.conversations.at(kPeer)[1].status, ChatStatus::Sent) << "outgoing untouched";
    // Marking as read replaces the unrecognised status, so its raw text is gone.
    EXPECT_EQ(s.conversations.at(kPeer)[2].status.text(), "read");
}

TEST(ChatStore, ReceiptsMarkOnlyOutgoingMessagesNotYetDelivered) {
    ChatStore s;
    s.append(kPeer, {"in", ChatDirection::Incoming, "x", 1, ChatStatus::Delivered});
    s.append(kPeer, {"sending", ChatDirection::Outgoing, "x", 2, ChatStatus::Sending});
    s.append(kPeer, {"sent", ChatDirection::Outgoing, "x", 3, ChatStatus::Sent});
    s.append(kPeer, {"failed", ChatDirection::Outgoing, "x", 4, ChatStatus::Failed});
    s.append(kPeer, {"done", ChatDirection::Outgoing, "x", 5, ChatStatus::Delivered});
    s.append(kPeer, {"seen", ChatDirection::Outgoing, "x", 6, ChatStatus::Read});
    struct Case { std::string peer, id; bool changed; };
    // The cases run in order on one store, so each sees the changes made by those before it. A
    // failed message can still become delivered, since a receipt proves that it arrived, but a
    // read one is not moved back.
    for (const Case& c : std::vector<Case>{{kPeer, "sending", true}, {kPeer, "sent", true}, {kPeer, "failed", true},
                                           {kPeer, "done", false}, {kPeer, "seen", false}, {kPeer, "in", false},
                                           {kPeer, "nope", false}, {"nobody", "sent", false}})
        EXPECT_EQ(s.mark_delivered(c.peer, c.id), c.changed) << c.peer.substr(0, 6) << "/" << c.id;
    std::vector<std::string> statuses;
    for (const auto& m : s.conversations.at(kPeer)) statuses.push_back(std::string(m.status.text()));
    // The first "delivered" belongs to the incoming message, which had that status from the start;
    // "read" at the end was left alone.
    EXPECT_EQ(statuses, (std::vector<std::string>{"delivered", "delivered", "delivered", "delivered", "delivered", "read"}));

    // A report that the peer could not decrypt one: any outgoing status but read, once; a
    // later delivered receipt does not undo it.
    for (const Case& c : std::vector<Case>{{kPeer, "sent", true}, {kPeer, "sent", false}, {kPeer, "seen", false},
                                           {kPeer, "in", false}, {"nobody", "done", false}})
        EXPECT_EQ(s.mark_unreadable(c.peer, c.id), c.changed) << c.peer.substr(0, 6) << "/" << c.id;
    // Unreadable is final as far as receipts go: "sent" went from sent to delivered to unreadable,
    // and a further receipt changes nothing.
    EXPECT_FALSE(s.mark_delivered(kPeer, "sent"));
    EXPECT_EQ(s.conversations.at(kPeer)[2].status.text(), "unreadable");
    // The status must survive the file as a known value, not come back as preserved unknown text.
    EXPECT_EQ(ChatStore::parse(s.render())->conversations.at(kPeer)[2].status, ChatStatus::Unreadable);
}

TEST(ChatStore, AppendTrimsToTheHistoryLimit) {
    ChatStore s;
    // Exactly 500 messages fit; the next append drops only the oldest, m0.
    for (int i = 0; i < 500; ++i) s.append(kPeer, msg(i));
    ASSERT_EQ(s.conversations.at(kPeer).size(), 500u);
    s.append(kPeer, msg(500));
    const auto& list = s.conversations.at(kPeer);
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list.front().id, "m1");
    EXPECT_EQ(list.back().id, "m500");

    // Duplicates are not checked.
    s.append("other", msg(1));
    s.append("other", msg(1));
    EXPECT_EQ(s.conversations.at("other").size(), 2u);

    // An over-long history loads as it is and shrinks at its next append.
    ChatStore big;
    // Pushes into the map directly, because append() would trim and the list could not reach 600.
    for (int i = 0; i < 600; ++i) big.conversations[kPeer].push_back(msg(i));
    auto loaded = ChatStore::parse(big.render());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->conversations.at(kPeer).size(), 600u);
    loaded->append(kPeer, msg(600));
    const auto& trimmed = loaded->conversations.at(kPeer);
    ASSERT_EQ(trimmed.size(), 500u);
    // 600 loaded plus one appended makes 601, so the oldest 101 (m0 to m100) go in a single
    // append, not just one.
    EXPECT_EQ(trimmed.front().id, "m101");
    EXPECT_EQ(trimmed.back().id, "m600");
}

TEST(ChatStore, SaveAndLoadErrorTexts) {
    TempDir dir;
    ChatStore s;
    s.append(kPeer, msg(1));

    // A regular file stands where a directory is needed, so creating the path below it fails.
    write_file(dir / "file", "x");
    auto mk = s.save(dir / "file/sub/chat-messages.json");
    ASSERT_FALSE(mk);
    EXPECT_EQ(mk.error().rfind("mkdir: ", 0), 0u) << mk.error();

    std::filesystem::create_directories(dir / "w");
    {
        // The simulated full disk lasts only for this block, so the directory check after it runs
        // under normal conditions.
        yol::test::DiskFullAt full(4);
        auto wr = s.save(dir / "w/chat-messages.json");
        ASSERT_FALSE(wr);
        EXPECT_EQ(wr.error().rfind("write: ", 0), 0u) << wr.error();
    }
    // A failed write leaves nothing behind, neither a partial target nor a temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "w"));

    // The target path is a directory with a file in it, so the new content can be written but the
    // final rename onto it fails.
    write_file(dir / "r/chat-messages.json/keep", "old");
    auto rn = s.save(dir / "r/chat-messages.json");
    ASSERT_FALSE(rn);
    EXPECT_EQ(rn.error().rfind("rename: ", 0), 0u) << rn.error();
    EXPECT_EQ(read_file(dir / "r/chat-messages.json/keep"), "old");
    // The old entry is still the only name there, so the temporary file was removed after the
    // failed rename.
    EXPECT_EQ(yol::test::names_in(dir / "r"), std::set<std::string>{"chat-messages.json"});

    // Reading a directory as a file must be an error. Only an absent file loads as an empty store;
    // treating this case the same way would hide existing data.
    auto rd = ChatStore::load(dir / "r/chat-messages.json");
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().rfind("chat store read: " + yol::os_error_text(yol::test::kDirectoryAsFile), 0), 0u) << rd.error();
}

}  // namespace

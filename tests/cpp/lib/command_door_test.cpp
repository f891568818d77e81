// The door of a data directory's owner: another process's command goes in, the owner's answer
// comes back; the door is the user's alone and goes with the App. On Windows it is a loopback
// port, and a knock without the door's token gets no answer.
#include <filesystem>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "lib/command_door.hpp"
#include "support/app_fixture.hpp"
#include "support/owner_only.hpp"
#include "yol/base/file_system.hpp"

namespace {

using namespace yol::app;
using yol::test::AppHarness;
using yol::test::show;
using Json = nlohmann::ordered_json;

CommandTable door_table() {
    CommandTable table;
    table.add("echo", [](App&, const Args& args) -> asio::awaitable<CommandResult> {
        co_return CommandResult::success(Json{{"said", args.required<std::string>("text")}});
    });
    table.add("refuse", [](App&, const Args&) -> asio::awaitable<CommandResult> {
        co_return CommandResult::failure("not today");
    });
    return table;
}

TEST(CommandDoor, HandsACommandOverAndTheAnswerBack) {
    AppHarness h(door_table());
    const auto dir = h.dir / "data";
    ASSERT_FALSE(yol::create_private_dirs(dir));
    const auto door = dir / std::string(kCommandDoorName);
    ASSERT_TRUE(open_command_door(*h.app, dir));
    EXPECT_TRUE(yol::test::is_owner_only(door));

    const struct {
        std::string command;
        Json args;
        std::string answer;
    } cases[] = {
        {"echo", {{"text", "gr\u00fc\u00dfe\nzwei"}}, "ok {\"said\":\"gr\u00fc\u00dfe\\nzwei\"}"},
        {"refuse", Json::object(), "error not today"},
        {"nope", Json::object(), "error Command nope not found"},
    };
    for (const auto& c : cases) {
        auto answer = hand_over(dir, c.command, c.args);
        ASSERT_TRUE(answer) << c.command << ": " << answer.error().text;
        EXPECT_EQ(show(*answer), c.answer);
    }

    h.app.reset();  // the App ends: the door closes and its file goes
    EXPECT_FALSE(std::filesystem::exists(door));
    auto closed = hand_over(dir, "echo", {{"text", "x"}});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, yol::ErrorCode::Refused);
}

#ifdef _WIN32
TEST(CommandDoor, AKnockWithoutTheTokenGetsNoAnswer) {
    AppHarness h(door_table());
    const auto dir = h.dir / "data";
    ASSERT_FALSE(yol::create_private_dirs(dir));
    ASSERT_TRUE(open_command_door(*h.app, dir));
    const Json card = Json::parse(yol::test::read_file(dir / std::string(kCommandDoorName)));
    const auto port = card["port"].get<std::uint16_t>();

    for (const Json& request : {Json{{"command", "echo"}, {"args", {{"text", "x"}}}},
                                Json{{"command", "echo"}, {"args", {{"text", "x"}}}, {"token", std::string(64, '0')}}}) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), port});
        asio::write(s, asio::buffer(request.dump() + "\n"));
        std::string reply;
        asio::error_code ec;
        asio::read_until(s, asio::dynamic_buffer(reply), '\n', ec);
        EXPECT_EQ(ec, asio::error::eof) << request.dump();
        EXPECT_EQ(reply, "") << request.dump();
    }
    // The owner's own hand-over still gets through.
    auto answer = hand_over(dir, "echo", {{"text", "x"}});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(show(*answer), "ok {\"said\":\"x\"}");
}
#endif

}  // namespace

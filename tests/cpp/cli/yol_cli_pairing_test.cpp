// Two yol-cli processes pair over 127.0.0.1: the one showing the card stays alive for
// its listener and prints the completion event after its answer.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using yol::test::read_file;
using yol::test::TempDir;
using Json = nlohmann::json;
using yol::test::cli;
using yol::test::read_line;
using yol::test::run;

// The test holds one process open across the whole exchange. The card must be printed before B can
// accept it, and A's remaining events appear only after B has answered.
TEST(YolCliPairing, TwoProcessesPairAndListEachOther) {
    TempDir dir;
    const auto a = dir / "a", b = dir / "b";

    // Started with popen so that its output can be read line by line while it still waits; the
    // accept below needs this very process to be listening.
    FILE* shower = ::popen(cli(a, "pairing_show_qr", {{"name", "Alice"}, {"device", "laptop"}}).c_str(), "r");
    ASSERT_NE(shower, nullptr);
    const Json card = Json::parse(read_line(shower));
    ASSERT_TRUE(card.contains("qr_text")) << card.dump();

    // By the time this returns, B has its answer, but A's events may still be unread in the pipe.
    const std::string accepted = run(
        dir, cli(b, "pairing_accept_invite", {{"qrText", card["qr_text"]}, {"ownName", "Bob"}, {"ownDevice", "phone"}}));
    const Json paired = yol::test::answer_of(accepted);
    EXPECT_EQ(paired["id"], card["own_public_hex"]);
    // Its answer first, then the event it raised: the peers changed.
    EXPECT_EQ(Json::parse(accepted.substr(accepted.find('\n') + 1)),
              Json({{"event", "identity://changed"}, {"payload", {{"cause", "paired"}}}}));

    // The card's process prints the events, then ends on its own.
    EXPECT_EQ(Json::parse(read_line(shower))["event"], "identity://changed");
    const Json event = Json::parse(read_line(shower));
    EXPECT_EQ(event["event"], "pairing://complete");
    EXPECT_EQ(event["payload"]["status"], "ok");
    EXPECT_EQ(event["payload"]["peer"]["peer_name"], "Bob");
    EXPECT_EQ(read_line(shower), "");
    // pclose waits for the process and returns a wait status, not a plain exit code, so WIFEXITED
    // has to hold before WEXITSTATUS means anything.
    int status = ::pclose(shower);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // New processes read the lists, so the pairing must have reached both data folders on disk.
    const Json on_a = Json::parse(run(dir, cli(a, "pairing_peers_list", Json::object())));
    const Json on_b = Json::parse(run(dir, cli(b, "pairing_peers_list", Json::object())));
    ASSERT_EQ(on_a.size(), 1u);
    ASSERT_EQ(on_b.size(), 1u);
    EXPECT_EQ(on_a[0]["id"], event["payload"]["peer"]["id"]);
    EXPECT_EQ(on_b[0]["id"], card["own_public_hex"]);
    EXPECT_EQ(on_a[0]["peer_name"], "Bob");
    EXPECT_EQ(on_b[0]["peer_name"], "Alice");

    // Each side asks with the id the other has in its own list. The number must not depend on who
    // asks, and must equal the one B got while pairing.
    const Json sn_a = Json::parse(run(dir, cli(a, "pairing_safety_number", {{"peerId", on_a[0]["id"]}})));
    const Json sn_b = Json::parse(run(dir, cli(b, "pairing_safety_number", {{"peerId", on_b[0]["id"]}})));
    EXPECT_EQ(sn_a, sn_b);
    EXPECT_EQ(sn_a, paired["safety_number"]);
}

TEST(YolCliPairing, UnansweredCardEndsAtTheWaitLimitWithoutAnEvent) {
    TempDir dir;
    const std::string cmd = cli(dir / "a", "pairing_show_qr", {{"name", "A"}, {"device", "d"}},
                                "YOL_ADVERTISE_ADDR=127.0.0.1 YOL_CLI_WAIT_SECS=1");
    const std::string out = run(dir, cmd);
    // The first newline must also be the last character, so the output is exactly one line and no
    // event follows it.
    ASSERT_EQ(out.find('\n'), out.size() - 1) << "only the answer line: " << out;
    EXPECT_TRUE(Json::parse(out).contains("qr_text"));
}

}  // namespace

// Two devices kept online by `yol-cli listen`: a vault goes directly from one to the other and
// is reported delivered once the receiver confirmed it; with the receiver offline it waits on
// a real yol-relay and arrives at the receiver's next sync. SIGINT and SIGTERM end it with 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_devices.hpp"
#include "support/cli_listener.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

#ifdef YOL_RELAY_PATH

namespace {

using yol::test::quote;
using Json = nlohmann::json;
using yol::test::Listener;


TEST(YolCliListen, DirectDeliveryWithConfirmationAndTheRelayWhileOffline) {
    // Pairing tells each side where the other listens.
    yol::test::CliDevices d;
    const auto &a = d.a, &b = d.b;
    const std::string &env = d.env, &a_id = d.a_id, &b_id = d.b_id;
    auto on = [&](const std::filesystem::path& who, const std::string& command, const Json& args = Json::object()) {
        return d.on(who, command, args);
    };

    Listener la(a, env), lb(b, env);
    const Json at_a = la.next("listening"), at_b = lb.next("listening");
    ASSERT_TRUE(at_a.is_object()) << la.seen();
    ASSERT_TRUE(at_b.is_object()) << lb.seen();
    EXPECT_EQ(at_b["addrs"], Json::array({"127.0.0.1:" + std::to_string(at_b["port"].get<int>())}));

    // Both ways directly: each answer comes only after the other side stored and confirmed.
    const std::string vault = R"({"schema":"KAL-MORP-TZ-VAULT-V2","ct":"abc"})";
    for (auto [from, to, to_id, listener] : {std::tuple{a, b, b_id, &lb}, std::tuple{b, a, a_id, &la}}) {
        const Json sent = on(from, "deliver_vault",
                             {{"peerId", to_id}, {"vaultBytes", yol::test::byte_array(vault)}, {"filename", "v.json"}, {"note", nullptr}});
        EXPECT_EQ(sent["way"], "direct") << sent.dump();
        // Delivered directly: the peer's confirmation is the receipt.
        const Json record = on(from, "sent_list")["items"][0];
        EXPECT_EQ(record["id"], sent["sent_id"]);
        EXPECT_EQ(record["state"], "delivered");
        const Json got = listener->next("inbox://received");
        ASSERT_TRUE(got.is_object()) << listener->seen();
        EXPECT_EQ(got["size"], vault.size());
        const Json items = on(to, "inbox_list")["items"];
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]["arrival"], "direct");
        EXPECT_EQ(on(to, "inbox_read", {{"id", items[0]["id"]}})["vault_text"], vault);
    }

    // Bob goes offline: the vault waits on the relay and arrives at his next sync.
    EXPECT_EQ(lb.stop(SIGINT), 0);
    EXPECT_NE(lb.seen().find(R"("event":"stopped")"), std::string::npos) << lb.seen();
    const Json relayed = on(a, "deliver_vault",
                            {{"peerId", b_id}, {"vaultBytes", yol::test::byte_array(vault)}, {"filename", "w.json"}, {"note", "hi"}});
    EXPECT_EQ(relayed["way"], "relay") << relayed.dump();
    Listener again(b, env);
    ASSERT_EQ(again.next("listening")["port"], at_b["port"]) << "the kept port";
    const Json synced = again.next("relay-sync");
    ASSERT_TRUE(synced.is_object()) << again.seen();
    EXPECT_EQ(synced["vaults"], 1);
    EXPECT_EQ(again.stop(SIGTERM), 0);
    // Bob's receipt came back through the relay.
    on(a, "inbox_sync");
    EXPECT_EQ(on(a, "sent_list")["items"][0]["state"], "received");
    EXPECT_EQ(la.stop(SIGTERM), 0);
    const Json items = on(b, "inbox_list")["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["arrival"], "relay");
    EXPECT_EQ(items[1]["note"], "hi");
}

// A connection from `source` (in 127.0.0.0/8) that never says a word; -1 when refused.
int idle_connection(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(YolCliListen, StrangersHoldingConnectionsLeaveDescriptorsForPeersAndTheRelaySync) {
    yol::test::CliDevices d;
    // Bob's device may hold 128 descriptors; 200 connections from 50 addresses never finish a
    // handshake.
    Listener lb(d.b, d.env, "ulimit -n 128 && ");
    const Json at_b = lb.next("listening");
    ASSERT_TRUE(at_b.is_object()) << lb.seen();
    std::vector<int> idle;
    for (int a = 2; a < 52; ++a)
        for (int i = 0; i < 4; ++i)
            if (const int fd = idle_connection("127.0.0." + std::to_string(a), at_b["port"].get<int>()); fd >= 0)
                idle.push_back(fd);
    EXPECT_GT(idle.size(), 128u);

    // A paired sender still hands a vault over directly, and the relay sync still works.
    const std::string vault = R"({"ct":"abc"})";
    const Json sent = d.on(d.a, "deliver_vault",
                           {{"peerId", d.b_id}, {"vaultBytes", yol::test::byte_array(vault)}, {"filename", "v.json"}, {"note", nullptr}});
    EXPECT_EQ(sent["way"], "direct") << sent.dump();
    d.on(d.a, "relay_send_to_peer",
         {{"peerId", d.b_id}, {"vaultBytes", yol::test::byte_array(vault)}, {"filename", "w.json"}, {"note", nullptr}});
    const Json synced = lb.next("relay-sync");
    ASSERT_TRUE(synced.is_object()) << lb.seen();
    EXPECT_EQ(synced["vaults"], 1);
    EXPECT_EQ(lb.stop(SIGTERM), 0);
    EXPECT_EQ(lb.seen().find("relay-sync-error"), std::string::npos) << lb.seen();
    for (const int fd : idle) ::close(fd);
}

// One owner per data directory. Beside a running listener a one-shot command is handed to it
// through its door (so the listener's stores stay the only ones and nothing is undone later);
// beside an owner without a door (a one-shot still waiting) it is refused, said plainly, and
// changes no file; a killed owner leaves the directory free.
TEST(YolCliListen, AOneShotBesideTheOwnerIsHandedOverOrRefusedAndAKilledOwnerFreesTheDirectory) {
    yol::test::CliDevices d;
    const auto& a = d.a;
    const std::string err = (d.dir / "one-shot.err").string();
    struct Ran {
        int code;
        std::string out, err;
    };
    auto one_shot = [&](const std::string& env, const std::string& command, const Json& args) {
        const std::string out = (d.dir / "one-shot.out").string();
        const int raw = std::system((yol::test::cli(a, command, args, env) + " >" + quote(out) + " 2>" + quote(err)).c_str());
        return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, yol::test::read_file(out), yol::test::read_file(err)};
    };
    auto files = [&] {
        std::map<std::string, std::string> bytes;
        for (const auto& e : std::filesystem::recursive_directory_iterator(a))
            if (e.is_regular_file()) bytes[e.path().lexically_relative(a).string()] = yol::test::read_file(e.path());
        return bytes;
    };

    {
        Listener owner(a, d.env);
        ASSERT_TRUE(owner.next("listening").is_object()) << owner.seen();
        const Ran unpaired = one_shot(d.env, "pairing_unpair", {{"peerId", d.b_id}});
        EXPECT_EQ(unpaired.code, 0) << unpaired.err;
        EXPECT_EQ(unpaired.out, "null\n");
        const Ran unknown = one_shot(d.env, "pairing_unpair", {{"peerId", d.b_id}});
        EXPECT_EQ(unknown.code, 1);
        EXPECT_EQ(unknown.err, "peer not found: " + d.b_id + "\n") << "the owner's answer, as its own";
        // Past the listener's next syncs: the unpaired device does not come back.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(one_shot(d.env, "pairing_peers_list", Json::object()).out, "[]\n");
        EXPECT_EQ(owner.stop(SIGINT), 0);
    }
    EXPECT_EQ(d.on(a, "pairing_peers_list"), Json::array());

    // An owner without a door: a card still waiting for its peer.
    const std::string waiting_env = d.env + " YOL_CLI_WAIT_SECS=3";
    FILE* shower = ::popen(yol::test::cli(a, "pairing_show_qr", {{"name", "Alice"}, {"device", "laptop"}}, waiting_env).c_str(), "r");
    ASSERT_TRUE(Json::parse(yol::test::read_line(shower)).contains("qr_text"));
    const auto before = files();
    ASSERT_TRUE(before.contains("peers.json"));
    for (const char* command : {"pairing_verify_peer", "inbox_sync", "pairing_peers_list"}) {
        const Ran refused = one_shot(d.env, command, {{"peerId", d.b_id}});
        EXPECT_EQ(refused.code, 1) << command;
        EXPECT_EQ(refused.out, "") << command;
        EXPECT_EQ(refused.err, "the data directory is in use by another YOL process: " + a.string() + "\n") << command;
    }
    EXPECT_EQ(files(), before) << "a refused process writes nothing";
    ::pclose(shower);

    // The system drops the lock of a killed process; its door's socket file is replaced.
    Listener killed(a, d.env);
    ASSERT_TRUE(killed.next("listening").is_object()) << killed.seen();
    EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
    const Ran after = one_shot(d.env, "pairing_own_public_hex", Json::object());
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(after.out, "\"" + d.a_id + "\"\n");
    Listener again(a, d.env);
    ASSERT_TRUE(again.next("listening").is_object()) << again.seen();
    EXPECT_EQ(one_shot(d.env, "pairing_own_public_hex", Json::object()).out, after.out) << "handed over again";
    EXPECT_EQ(again.stop(SIGTERM), 0);
}

}  // namespace

#endif

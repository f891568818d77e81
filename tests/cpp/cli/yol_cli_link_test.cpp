// Devices kept online by `yol-cli listen` hold a link to each home relay: a chat message is in
// the receiver's store as soon as the relay rings, long before the next poll; after the relay
// died and came back the link is attached again and rings again; a relay that refuses links
// leaves the device on its short poll; the links follow a change of the home relays.
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_devices.hpp"
#include "support/cli_listener.hpp"
#include "support/fake_relay.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/wire.hpp"

#if defined(YOL_RELAY_PATH) && defined(YOL_CLI_PATH)

namespace {

using Json = nlohmann::json;
using yol::test::Listener;
namespace rl = yol::relay;

// The poll is set to minutes: only a ring can bring a message within the test's waits.
const std::string kNoPoll = " YOL_LISTEN_SYNC_SECS=600 YOL_LISTEN_LINKED_SYNC_SECS=600 YOL_LINK_RETRY_MS=200";

// The next relay://link event that says `up`; false when none came in time.
bool link_becomes(Listener& listener, bool up) {
    for (Json told; (told = listener.next("relay://link")).is_object();)
        if (told["up"] == up) return true;
    return false;
}

// Bob's next drain that stored chat messages; how many, and how long after `since` it was seen.
std::pair<int, std::chrono::milliseconds> next_chats(Listener& bob, std::chrono::steady_clock::time_point since) {
    for (Json synced; (synced = bob.next("relay-sync")).is_object();)
        if (synced.value("chats", 0) > 0)
            return {synced["chats"].get<int>(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)};
    return {0, std::chrono::milliseconds::max()};
}

TEST(YolCliLink, TheRingBringsChatAtOnceAndComesBackWithTheRelay) {
    yol::test::CliDevices d;
    Listener bob(d.b, d.env + kNoPoll);
    ASSERT_TRUE(bob.next("listening").is_object()) << bob.seen();
    ASSERT_TRUE(link_becomes(bob, true)) << bob.seen();

    auto send_and_wait = [&](const std::string& text) {
        const std::string id = d.on(d.a, "chat_send", {{"peerId", d.b_id}, {"text", text}});
        const auto [chats, after] = next_chats(bob, std::chrono::steady_clock::now());
        EXPECT_EQ(chats, 1) << bob.seen();
        EXPECT_LT(after, std::chrono::seconds(5)) << "a ring, not a poll, brought it";
        // In Bob's store (the listening process answers the handed-over command).
        const Json history = d.on(d.b, "chat_get_history", {{"peerId", d.a_id}});
        ASSERT_TRUE(history.is_array() && !history.empty()) << history.dump();
        EXPECT_EQ(history.back()["id"], id);
    };
    send_and_wait("cipher-1");
    const Json state = d.on(d.b, "relay_link_state");
    EXPECT_EQ(state["up"], true) << state.dump();
    ASSERT_EQ(state["links"].size(), 1u) << state.dump();
    EXPECT_EQ(state["links"][0]["state"], "up");

    // The relay dies without a word and comes back on its port, key and mailbox.
    const auto port = d.relay.endpoint().port();
    d.relay.kill();
    ASSERT_TRUE(link_becomes(bob, false)) << bob.seen();
    yol::test::RelayProcess again(d.dir.path(), {}, {}, "relay-again.log", "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(link_becomes(bob, true)) << bob.seen();
    send_and_wait("cipher-2");
    EXPECT_EQ(bob.stop(SIGTERM), 0);
    EXPECT_EQ(bob.seen().find("relay-sync-error"), std::string::npos) << "no poll ran while the relay was away";
}

// A relay of the time before links: it keeps envelopes, hands them out and deletes them on
// acknowledgement; every other request, LinkAttach among them, gets the reply of a relay that does
// not know it.
class OldRelay {
public:
    OldRelay() {
        relay_.script_keyed([this](const yol::Key32& client, const rl::Bytes& request) { return answer(client, request); });
    }
    const yol::test::FakeRelay& fake() const { return relay_; }
    std::string env() const {
        return yol::test::kCliEnv + " YOL_RELAY_HOST=127.0.0.1 YOL_RELAY_PORT=" + std::to_string(relay_.endpoint().port()) +
               " YOL_RELAY_STATIC_PK_HEX=" + yol::hex_encode(relay_.public_key());
    }
    std::size_t link_attaches() const {
        std::size_t n = 0;
        for (const auto& r : relay_.requests())
            if (auto m = rl::decode_relay_message(r); m && std::holds_alternative<rl::LinkAttach>(*m)) ++n;
        return n;
    }

private:
    struct Stored {
        rl::Bytes to;
        rl::WireEnvelope envelope;
    };

    std::optional<rl::Bytes> answer(const yol::Key32& client, const rl::Bytes& request) {
        std::lock_guard lock(m_);
        const rl::Bytes me(client.begin(), client.end());
        auto message = rl::decode_relay_message(request);
        if (!message) return std::nullopt;
        if (const auto* deliver = std::get_if<rl::Deliver>(&*message)) {
            rl::Bytes id(rl::kEnvelopeIdLen, 0);
            const std::uint64_t n = ++next_id_;
            std::memcpy(id.data(), &n, sizeof n);
            stored_.push_back({deliver->to, {id, me, deliver->envelope, 1}});
            return rl::encode_relay_message(rl::DeliverResult{id});
        }
        if (std::holds_alternative<rl::Fetch>(*message)) {
            rl::FetchResult out;
            for (const auto& s : stored_)
                if (s.to == me) out.envelopes.push_back(s.envelope);
            return rl::encode_relay_message(out);
        }
        if (const auto* ack = std::get_if<rl::Ack>(&*message)) {
            const auto before = stored_.size();
            std::erase_if(stored_, [&](const Stored& s) {
                return s.to == me && std::find(ack->ids.begin(), ack->ids.end(), s.envelope.id) != ack->ids.end();
            });
            return rl::encode_relay_message(rl::AckResult{static_cast<std::uint32_t>(before - stored_.size())});
        }
        return rl::encode_relay_message(
            rl::Error{"bad-request", "decode: unknown variant `" + std::string(rl::variant_name(*message)) + "`"});
    }

    yol::test::FakeRelay relay_;
    std::mutex m_;
    std::vector<Stored> stored_;
    std::uint64_t next_id_ = 0;
};

TEST(YolCliLink, ARelayWithoutLinksLeavesTheShortPoll) {
    OldRelay relay;
    yol::test::TempDir dir;
    const auto a = dir / "a", b = dir / "b";
    const std::string env = relay.env();
    FILE* shower = ::popen(yol::test::cli(a, "pairing_show_qr", {{"name", "Alice"}, {"device", "laptop"}}, env).c_str(), "r");
    const Json card = Json::parse(yol::test::read_line(shower));
    auto on = [&](const std::filesystem::path& who, const std::string& command, const Json& args = Json::object()) {
        return yol::test::answer_of(yol::test::run(dir, yol::test::cli(who, command, args, env)));
    };
    on(b, "pairing_accept_invite", {{"qrText", card["qr_text"]}, {"ownName", "Bob"}, {"ownDevice", "phone"}});
    ASSERT_EQ(yol::test::read_event(shower, "pairing://complete")["payload"]["status"], "ok");
    ::pclose(shower);
    const std::string a_id = card["own_public_hex"], b_id = on(b, "pairing_own_public_hex");

    // Polls every second while unlinked, every ten minutes while linked.
    Listener bob(b, env + " YOL_LISTEN_SYNC_SECS=1 YOL_LISTEN_LINKED_SYNC_SECS=600");
    ASSERT_TRUE(bob.next("listening").is_object()) << bob.seen();
    const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (relay.link_attaches() == 0 && std::chrono::steady_clock::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Json state = on(b, "relay_link_state");
    EXPECT_EQ(state["up"], false) << state.dump();
    EXPECT_EQ(state["links"][0]["state"], "unsupported") << state.dump();

    // The message comes by the poll, within seconds.
    on(a, "chat_send", {{"peerId", b_id}, {"text", "cipher-old"}});
    const auto [chats, after] = next_chats(bob, std::chrono::steady_clock::now());
    EXPECT_EQ(chats, 1) << bob.seen();
    EXPECT_EQ(on(b, "chat_get_history", {{"peerId", a_id}}).size(), 1u);
    EXPECT_EQ(bob.stop(SIGTERM), 0);
    EXPECT_EQ(relay.link_attaches(), 1u) << "a relay that refused is not asked again soon";
}

TEST(YolCliLink, TheLinksFollowTheHomeRelays) {
    yol::test::CliDevices d;
    OldRelay old;
    Listener bob(d.b, d.env + kNoPoll);
    ASSERT_TRUE(bob.next("listening").is_object()) << bob.seen();
    ASSERT_TRUE(link_becomes(bob, true)) << bob.seen();

    // A second home relay that has no links: not every home relay is linked now.
    const Json first = {{"host", "127.0.0.1"}, {"port", d.relay.endpoint().port()}, {"publicKeyHex", d.relay_pk_hex}};
    const Json second = {{"host", "127.0.0.1"}, {"port", old.fake().endpoint().port()},
                         {"publicKeyHex", yol::hex_encode(old.fake().public_key())}};
    // The environment would override the first relay: Bob's listener has it, so it stays the same.
    d.on(d.b, "relay_set_settings", {{"relays", {first, second}}});
    ASSERT_TRUE(link_becomes(bob, false)) << bob.seen();
    const Json both = d.on(d.b, "relay_link_state");
    ASSERT_EQ(both["links"].size(), 2u) << both.dump();
    EXPECT_EQ(both["links"][0]["state"], "up");

    d.on(d.b, "relay_set_settings", {{"relays", {first}}});
    ASSERT_TRUE(link_becomes(bob, true)) << bob.seen();
    EXPECT_EQ(d.on(d.b, "relay_link_state")["links"].size(), 1u);
    EXPECT_EQ(bob.stop(SIGTERM), 0);
}

}  // namespace

#endif

// Remembered chat keys: kept per own identity and peer, only for paired peers, answered as
// hex, forgotten on request; without a keystore the page is told so and nothing is kept.
// The same scenario runs against an in-memory store and, through with_keyring.sh, against a
// throw-away Secret Service.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/app_fixture.hpp"
#include "yol/base/encoding.hpp"
#include "yol/identity/os_keystore.hpp"

namespace {

using yol::Key32;
using yol::Result;
using yol::unexpected;
using yol::test::AppHarness;
using yol::test::show;
using Json = nlohmann::ordered_json;

// Stands in for the system keystore. The map is public and lives as long as the object, so
// harnesses that share one instance see the same keys.
class MemoryChatKeys final : public yol::identity::ChatKeyStore {
public:
    bool available() override { return true; }
    Result<void, std::string> put(std::string_view own, std::string_view peer, const Key32& key) override {
        // Assigning through operator[] overwrites an existing entry, which the scenario relies on
        // when it remembers a second key for the same pair.
        keys[std::string(own) + "/" + std::string(peer)] = key;
        return {};
    }
    Result<std::optional<Key32>, std::string> get(std::string_view own, std::string_view peer) override {
        auto it = keys.find(std::string(own) + "/" + std::string(peer));
        // A key that is not there is a successful, empty answer and not an error; the command
        // turns it into null. Errors are left for a keystore that cannot be used.
        if (it == keys.end()) return std::optional<Key32>{};
        return std::optional<Key32>{it->second};
    }
    Result<void, std::string> remove(std::string_view own, std::string_view peer) override {
        // Erasing a missing entry does nothing and still succeeds, so forgetting twice is allowed.
        keys.erase(std::string(own) + "/" + std::string(peer));
        return {};
    }
    std::map<std::string, Key32> keys;
};

const std::string kKeyA(64, 'a');
// Nearly all zeros, so an answer that dropped leading zeros, or wrote 0f as a single digit, would
// not match the 64 characters.
const std::string kKeyB = std::string(62, '0') + "0f";

// An own identity (from `seed`) and one paired peer whose id is the hex of 32 bytes of `peer`.
std::string seed_store(AppHarness& h, std::uint8_t seed, char peer) {
    // The public key is computed from the secret, so the stored identity is a real pair. The same
    // seed gives the same identity each time, and different seeds give different ones.
    Key32 secret, pub;
    secret.fill(seed);
    crypto_scalarmult_base(pub.data(), secret.data());
    // For 'a', which is 0x61, the id becomes "61" repeated 32 times. The id and static_pk are made
    // from the same bytes, so they agree.
    const std::vector<std::uint8_t> key(32, std::uint8_t(peer));
    const std::string id = yol::hex_encode(key);
    Json doc = {{"schema", "YOL-PEER-STORE-V1"},
                {"version", "0.29.0"},
                {"own_identity",
                 {{"public", yol::base64url_encode(pub)}, {"secret", yol::base64url_encode(secret)}, {"name", "me"},
                  {"device", "d"}, {"created_at", "2020-01-01T00:00:00.000000000Z"}}},
                {"peers", Json::array({{{"id", id}, {"name", "Ann"}, {"device", "x"},
                                        {"static_pk", yol::base64url_encode(key)},
                                        {"paired_at", "2020-01-01T00:00:00.000000000Z"}, {"last_seen_at", "s"},
                                        {"trust", "unverified"}, {"last_addrs", Json::array()}}})},
                {"last_backup_at", nullptr}};
    auto parsed = yol::stores::PeerStore::parse(doc.dump(2));
    EXPECT_TRUE(parsed);
    // Replaces the whole store, so any earlier identity or peer of this harness is gone.
    EXPECT_TRUE(h.peers.store.with([&](yol::stores::PeerStore& s) { s = *parsed; }));
    return id;
}

// The scenario shared by the keystore tests. The steps build on each other: later checks expect
// the key left by earlier ones, and the keystore must hold nothing for this pair at the start. The
// checks do not stop at a failure, so the forget at the end still runs and clears the entry.
void remember_recall_forget(AppHarness& h) {
    const std::string ann = seed_store(h, 1, 'a');
    EXPECT_EQ(show(h.run("chat_keystore_available")), "ok true");
    EXPECT_EQ(show(h.run("chat_recall_key", {{"peerId", ann}})), "ok null");

    EXPECT_EQ(show(h.run("chat_remember_key", {{"peerId", ann}, {"keyHex", kKeyA}})), "ok null");
    EXPECT_EQ(show(h.run("chat_recall_key", {{"peerId", ann}})), "ok \"" + kKeyA + "\"");
    // A second remember replaces the key.
    EXPECT_EQ(show(h.run("chat_remember_key", {{"peerId", ann}, {"keyHex", kKeyB}})), "ok null");
    EXPECT_EQ(show(h.run("chat_recall_key", {{"peerId", ann}})), "ok \"" + kKeyB + "\"");

    // Refusals keep what is stored.
    const std::string stranger(64, 'c');
    // In order: a good key for an unpaired peer, 62 characters instead of 64, the right length
    // with one character that is not hex, and no key at all.
    struct Case {
        Json args;
        std::string answer;
    } cases[] = {
        {{{"peerId", stranger}, {"keyHex", kKeyA}}, "error peer not found: " + stranger},
        {{{"peerId", ann}, {"keyHex", kKeyA.substr(2)}}, "error chat key must be 64 hex characters"},
        {{{"peerId", ann}, {"keyHex", std::string(63, 'a') + "g"}}, "error chat key must be 64 hex characters"},
        {{{"peerId", ann}}, "error command chat_remember_key missing required key keyHex"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(h.run("chat_remember_key", c.args)), c.answer) << c.args.dump();
    EXPECT_EQ(show(h.run("chat_recall_key", {{"peerId", stranger}})), "error peer not found: " + stranger);
    // Still the second key, so none of the refused calls above replaced or removed it.
    EXPECT_EQ(show(h.run("chat_recall_key", {{"peerId", ann}})), "ok \"" + kKeyB + "\"");

    // Another own identity on the same keystore does not see this one's key.
    AppHarness other;
    // Shares the store itself. Seed 2 changes the own identity while 'a' keeps the peer id equal,
    // so the own identity is the only thing that can keep the two entries apart.
    other.chats.keys = h.chats.keys;
    seed_store(other, 2, 'a');
    EXPECT_EQ(show(other.run("chat_recall_key", {{"peerId", ann}})), "ok null");

    EXPECT_EQ(show(h.run("chat_forget_key", {{"peerId", ann}})), "ok null");
    EXPECT_EQ(show(h.run("chat_recall_key", {{"peerId", ann}})), "ok null");
    // Nothing is left to remove by now; forgetting again must still answer ok.
    EXPECT_EQ(show(h.run("chat_forget_key", {{"peerId", ann}})), "ok null");
}

TEST(ChatKeyCommands, RememberRecallForget) {
    AppHarness h;
    h.chats.keys = std::make_shared<MemoryChatKeys>();
    remember_recall_forget(h);
}

// A harness whose chat keys were not set has no keystore. Asking for availability then succeeds
// with false, while remember and recall fail with an error, so "no keystore" cannot be mistaken
// for "no key stored", which is null.
TEST(ChatKeyCommands, WithoutAKeystoreNothingIsKept) {
    AppHarness h;
    const std::string ann = seed_store(h, 1, 'a');
    EXPECT_EQ(show(h.run("chat_keystore_available")), "ok false");
    EXPECT_EQ(show(h.run("chat_remember_key", {{"peerId", ann}, {"keyHex", kKeyA}})),
              "error OS keystore not available on this platform");
    EXPECT_EQ(show(h.run("chat_recall_key", {{"peerId", ann}})), "error OS keystore not available on this platform");
}

#ifdef YOL_SECRET_SERVICE
TEST(ChatKeyCommands, RunningSecretServiceKeepsTheKey) {
    // Skipped unless the variable is set, because the scenario writes to and removes from whatever
    // service answers on the session bus.
    if (!std::getenv("YOL_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs a throw-away Secret Service";
    AppHarness h;
    h.chats.keys = yol::identity::make_secret_service_chat_key_store(std::chrono::seconds(10));
    remember_recall_forget(h);
}

TEST(ChatKeyCommands, NoSessionBusMeansNotAvailable) {
    if (std::getenv("YOL_TEST_SECRET_SERVICE")) GTEST_SKIP() << "a service runs here";
    yol::test::TempDir runtime;
    // A client can find a session bus through its address variable, a socket in the runtime folder
    // or the X display. All three are cut off, the runtime folder by pointing it at a temporary
    // one, so a desktop session on the developer's machine cannot answer.
    yol::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    yol::test::ScopedEnv display("DISPLAY", std::nullopt);
    yol::test::ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().string());
    auto keys = yol::identity::make_secret_service_chat_key_store(std::chrono::seconds(4));
    EXPECT_FALSE(keys->available());
}
#endif

#ifdef _WIN32
TEST(ChatKeyCommands, CredentialManagerKeepsTheKey) {
    AppHarness h;
    h.chats.keys = yol::identity::make_os_chat_key_store();
    // The scenario forgets its key at the end, so the entry does not stay behind in the Credential
    // Manager.
    remember_recall_forget(h);
}
#endif

}  // namespace

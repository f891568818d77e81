/*
 * Runs the identity and peer commands through AppHarness by name with JSON arguments, then checks
 * the answer, the bytes of peers.json and the events the shell received. Tests that need a given
 * state build a JSON document with the small builders below and hand it to seed, which puts the
 * same content on disk and into the locked store, so both agree before the first command. Keys
 * come from fixed fill bytes, which keeps public keys and peer ids repeatable. The last tests
 * break the disk or the lock on purpose and expect each command tried to report it.
 */
#include <cstdlib>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "yol/identity/backup.hpp"
#include "yol/base/encoding.hpp"
#include "yol/identity/identity.hpp"
#include "yol/identity/safety_number.hpp"

namespace {

using namespace yol::app;
using namespace yol;
using namespace yol::identity;
using namespace yol::stores;
using yol::test::AppHarness;
using yol::test::read_file;
using yol::test::show;
using yol::test::write_file;
using Json = nlohmann::ordered_json;

// Used with regex_match, so the whole answer must be 64 lower-case digits, the hex form of 32
// bytes; a longer text that merely contains such a run does not pass.
const std::regex kHex64("[0-9a-f]{64}");

// A repeatable key whose bytes all equal v. Any fill serves as a secret, because the scalar
// multiplication clamps the bits it needs fixed.
Key32 key_of(std::uint8_t v) {
    Key32 k;
    k.fill(v);
    return k;
}

// Writes `doc` as peers.json and loads it into the running store, as start-up would.
void seed(AppHarness& h, const Json& doc) {
    // The same text goes to the file and to the parser, so memory and disk cannot start out
    // different.
    const std::string text = doc.dump(2);
    write_file(h.peers.path, text);
    auto parsed = PeerStore::parse(text);
    // A failed ASSERT leaves only this function, not the test that called it. That is also why
    // seed returns void, which the macro requires.
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The whole store is replaced inside with, under its lock. The result is checked because with
    // fails instead of running the function when the lock is broken.
    auto set = h.peers.store.with([&](PeerStore& s) { s = *parsed; });
    ASSERT_TRUE(set);
}

// The public key is computed from the secret, so the pair matches. Name and device default to
// empty, as in an identity that a command creates by itself.
Json identity_json(const Key32& secret, std::string name = "", std::string device = "") {
    Key32 pub;
    crypto_scalarmult_base(pub.data(), secret.data());
    return Json{{"public", base64url_encode(pub)}, {"secret", base64url_encode(secret)}, {"name", name},
                {"device", device}, {"created_at", "2021-01-01T00:00:00.000000000Z"}};
}

// id and static_pk are separate arguments so that a test can pair a well-formed id with a key that
// does not decode, or use one id twice. The times are plain letters, which shows that they are
// stored and listed as text.
Json peer_json(const std::string& id, const std::string& static_pk, const std::string& name = "peer",
               const std::string& trust = "unverified") {
    return Json{{"id", id}, {"name", name}, {"device", "dev"}, {"static_pk", static_pk}, {"paired_at", "p"},
                {"last_seen_at", "s"}, {"trust", trust}, {"last_addrs", Json::array({"10.0.0.2:7000"})}};
}

// Pass nullptr as identity for a store that has peers but no identity yet.
Json store_json(Json identity, Json peers) {
    return Json{{"schema", "YOL-PEER-STORE-V1"}, {"version", "0.29.0"}, {"own_identity", std::move(identity)},
                {"peers", std::move(peers)}, {"last_backup_at", nullptr}};
}

// The hex form of the public key, which the pair test uses as peer id, while static_pk holds the
// same bytes in base64url.
std::string hex_of(const Key32& secret) {
    Key32 pub;
    crypto_scalarmult_base(pub.data(), secret.data());
    return hex_encode(pub);
}

// Reads the file afresh on each call, so the checks see what was saved and not what the store
// holds in memory.
Json file_json(const AppHarness& h) { return Json::parse(read_file(h.peers.path)); }

TEST(OwnPublicHex, FreshStoreCreatesAndSavesOneIdentity) {
    AppHarness h;
    // Without a file at the start, the one read below can only have been written by the command.
    ASSERT_FALSE(std::filesystem::exists(h.peers.path));
    auto r = h.run("pairing_own_public_hex");
    ASSERT_TRUE(r.ok) << show(r);
    const std::string hex = r.value.get<std::string>();
    EXPECT_TRUE(std::regex_match(hex, kHex64)) << hex;

    Json saved = file_json(h);
    const Json& id = saved["own_identity"];
    // The file keeps the key as base64url and the command answers in hex, so the two are compared
    // after decoding.
    EXPECT_EQ(hex_encode(*base64url_decode(id["public"].get<std::string>())), hex);
    EXPECT_EQ(id["name"], "");
    EXPECT_EQ(id["device"], "");
    // 32 bytes are 256 bits, and 256 / 6 rounded up is 43 characters without padding: the full
    // secret is in the file.
    EXPECT_EQ(id["secret"].get<std::string>().size(), 43u);  // no keystore in tests

    // The second call must find the identity and not make another. Comparing the whole object also
    // covers the secret and the creation time.
    auto again = h.run("pairing_own_public_hex");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value, hex);
    EXPECT_EQ(file_json(h)["own_identity"], id);
}

// Both commands create a missing identity, so twelve of them started together compete to be the
// first. Creation has to be one step under the store's lock, or two commands could each make a key
// and answer differently.
TEST(OwnPublicHex, RacingCommandsOnAFreshStoreShareOneIdentity) {
    AppHarness h;
    std::vector<std::future<CommandResult>> answers;
    // i = 2, 5, 8 and 11 ask for a safety number, the other eight for the public key.
    for (int i = 0; i < 12; ++i)
        answers.push_back(i % 3 == 2 ? h.start("pairing_safety_number", {{"peerId", "00"}})
                                     : h.start("pairing_own_public_hex"));
    // Equal answers collapse in the set, so a size of one means that all eight public keys were
    // the same.
    std::set<std::string> seen;
    for (auto& f : answers) {
        // get waits for the command, so no task is still writing when the file is read after the
        // loop.
        auto r = f.get();
        if (r.ok) seen.insert(r.value.get<std::string>());
        else EXPECT_EQ(r.error, "unknown peer: 00");
    }
    ASSERT_EQ(seen.size(), 1u);
    // The key handed out must also be the one on disk; otherwise the identity would change at the
    // next start.
    const Json id = file_json(h)["own_identity"];
    EXPECT_EQ(hex_encode(*base64url_decode(id["public"].get<std::string>())), *seen.begin());
}

TEST(OwnPublicHex, KeystoreHoldsTheSecretWhenItTakesIt) {
    struct MemoryKeystore final : Keystore {
        // Filed under the public key, since that is the part of the identity a later load can look
        // up.
        std::map<std::string, Key32> keys;
        bool store_secret(const OwnIdentity& id, const Key32& s) override {
            keys[id.public_key] = s;
            // Answering true means the secret is kept here, and the file then gets an empty string
            // in its place.
            return true;
        }
        Result<Key32, std::string> load_secret(const OwnIdentity& id) override {
            // Looked up with count first, because operator[] would insert an entry for an unknown
            // identity and return that as its key.
            if (!keys.count(id.public_key)) return unexpected(std::string("none"));
            return keys[id.public_key];
        }
    };
    AppHarness h;
    // Set before the first command, as that command creates the identity and hands over its
    // secret.
    h.peers.keystore = std::make_shared<MemoryKeystore>();
    auto r = h.run("pairing_own_public_hex");
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(file_json(h)["own_identity"]["secret"], "");
    // Export fetches the key from the keystore and puts it into the backup.
    auto env = h.run("export_identity_backup", {{"passphrase", "long enough passphrase"}});
    ASSERT_TRUE(env.ok) << show(env);
    auto opened = open_backup(env.value.get<std::string>(), "long enough passphrase");
    ASSERT_TRUE(opened);
    // The backup has the full 43 characters again although the file holds none, so it can be
    // restored without this keystore.
    EXPECT_EQ(opened->own_identity.secret.size(), 43u);
}

TEST(OwnPublicHex, IdentityThatDoesNotDecodeFailsEveryTime) {
    AppHarness h;
    Json id = identity_json(key_of(5));
    // The document still parses without the field, so the failure comes from the command and not
    // from seed.
    id.erase("secret");  // and no keystore to ask
    seed(h, store_json(id, Json::array()));
    // The first command is repeated at the end to show that failing does not replace the identity
    // with a new one. The safety number fails on the identity too, not on the unknown peer "x", so
    // the identity is checked first.
    for (const char* cmd : {"pairing_own_public_hex", "pairing_safety_number", "pairing_own_public_hex"}) {
        auto r = h.run(cmd, {{"peerId", "x"}});
        EXPECT_EQ(show(r), "error internal bug: own_identity has no secret (file empty, keystore also empty)") << cmd;
    }
}

TEST(SafetyNumber, FreshStoreCreatesTheIdentityThenReportsTheUnknownPeer) {
    AppHarness h;
    // The identity is made and saved before the peer is looked up, and the failed lookup does not
    // take it back.
    auto r = h.run("pairing_safety_number", {{"peerId", "abc"}});
    EXPECT_EQ(show(r), "error unknown peer: abc");
    EXPECT_TRUE(file_json(h)["own_identity"].is_object());
}

// Each side has its own secret and only the public key of the other. The number must not depend on
// which of the two keys is the own one, or people could not compare it.
TEST(SafetyNumber, BothSidesOfAPairShowTheSameNumber) {
    const Key32 a = key_of(0x21), b = key_of(0x99);
    auto pk_b64 = [](const Key32& s) {
        Key32 pub;
        crypto_scalarmult_base(pub.data(), s.data());
        return base64url_encode(pub);
    };
    AppHarness side_a, side_b;
    seed(side_a, store_json(identity_json(a), Json::array({peer_json(hex_of(b), pk_b64(b))})));
    seed(side_b, store_json(identity_json(b), Json::array({peer_json(hex_of(a), pk_b64(a))})));
    auto from_a = side_a.run("pairing_safety_number", {{"peerId", hex_of(b)}});
    auto from_b = side_b.run("pairing_safety_number", {{"peerId", hex_of(a)}});
    ASSERT_TRUE(from_a.ok) << show(from_a);
    ASSERT_TRUE(from_b.ok) << show(from_b);
    EXPECT_EQ(from_a.value, from_b.value);
    // Six groups of five digits with single spaces between them, 35 characters in all.
    EXPECT_TRUE(std::regex_match(from_a.value.get<std::string>(), std::regex(R"(\d{5}( \d{5}){5})")));
}

TEST(SafetyNumber, BadStoredKeysAndUnknownIds) {
    AppHarness h;
    // A valid 43-character key. Adding "=" below is enough to make it undecodable, since padding
    // is not accepted.
    const std::string good = base64url_encode(key_of(4));
    const std::string id_eq(64, 'e'), id_short(64, 'f'), id_ok(64, 'a');
    seed(h, store_json(identity_json(key_of(1)),
                       Json::array({peer_json(id_eq, good + "="),
                                    peer_json(id_short, base64url_encode(std::vector<std::uint8_t>(31, 4))),
                                    peer_json(id_ok, good)})));

    auto eq = h.run("pairing_safety_number", {{"peerId", id_eq}});
    ASSERT_FALSE(eq.ok);
    // rfind with position 0 tests for a prefix. The next check makes sure that the decoder's own
    // reason follows it.
    EXPECT_EQ(eq.error.rfind("bad peer static_pk: ", 0), 0u) << eq.error;
    EXPECT_GT(eq.error.size(), std::string("bad peer static_pk: ").size());
    EXPECT_EQ(show(h.run("pairing_safety_number", {{"peerId", id_short}})), "error peer static_pk not 32 bytes");
    // Ids are compared as exact text: 64 times 'A' is the same hex number as the stored 'a' id,
    // yet it is not found.
    std::string upper(64, 'A');
    EXPECT_EQ(show(h.run("pairing_safety_number", {{"peerId", upper}})), "error unknown peer: " + upper);
    EXPECT_TRUE(h.run("pairing_safety_number", {{"peerId", id_ok}}).ok);
}

TEST(PeersList, EntriesInStoreOrderWithoutKeysOrPairingTime) {
    AppHarness h;
    auto empty = h.run("pairing_peers_list");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value, Json::array());

    // The 'b' entry stands first, so a list sorted by id would fail. "k1" and "k2" are no real
    // keys, which does not matter here because listing does not decode them.
    seed(h, store_json(nullptr, Json::array({peer_json(std::string(64, 'b'), "k1", "Bea", "verified"),
                                             peer_json(std::string(64, 'a'), "k2", "Al")})));
    auto r = h.run("pairing_peers_list");
    ASSERT_TRUE(r.ok) << show(r);
    // Compared as text, so the order of the fields counts as well. name, device and last_addrs
    // come out as peer_name, peer_device and peer_addrs; paired_at is passed on, static_pk is left
    // out.
    EXPECT_EQ(r.value.dump(),
              Json::array({Json{{"id", std::string(64, 'b')}, {"peer_name", "Bea"}, {"peer_device", "dev"},
                                {"trust", "verified"}, {"peer_addrs", {"10.0.0.2:7000"}}, {"last_seen_at", "s"},
                                {"paired_at", "p"}},
                           Json{{"id", std::string(64, 'a')}, {"peer_name", "Al"}, {"peer_device", "dev"},
                                {"trust", "unverified"}, {"peer_addrs", {"10.0.0.2:7000"}}, {"last_seen_at", "s"},
                                {"paired_at", "p"}}})
                  .dump());
}

TEST(VerifyAndUnpair, UnknownIdsFailAndWriteNothing) {
    AppHarness h;
    seed(h, store_json(nullptr, Json::array({peer_json(std::string(64, 'a'), "k")})));
    // Bytes a save would never produce, so any rewrite shows.
    const std::string marker = read_file(h.peers.path) + "\n\n";
    write_file(h.peers.path, marker);
    for (const char* cmd : {"pairing_verify_peer", "pairing_unpair"}) {
        // The upper-case form of a stored id and the empty id must both miss, with the id repeated
        // in the error as it was given.
        EXPECT_EQ(show(h.run(cmd, {{"peerId", std::string(64, 'A')}})), "error peer not found: " + std::string(64, 'A'));
        EXPECT_EQ(show(h.run(cmd, {{"peerId", ""}})), "error peer not found: ");
    }
    EXPECT_EQ(read_file(h.peers.path), marker);
    EXPECT_TRUE(h.shell.events().empty());
    // A save goes through a temporary file and a rename, so a leftover .tmp would mean that a
    // refused command had begun to write.
    for (const auto& name : yol::test::names_in(h.peers.path.parent_path()))
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST(VerifyAndUnpair, VerifyTheFirstMatchAndUnpairEveryDuplicate) {
    AppHarness h;
    const std::string dup(64, 'd'), other(64, 'c');
    // Two entries share an id with another peer between them. Their positions, 0 and 2, tell them
    // apart after the commands.
    seed(h, store_json(nullptr, Json::array({peer_json(dup, "k1", "first"), peer_json(other, "k2"),
                                             peer_json(dup, "k3", "second")})));
    ASSERT_TRUE(h.run("pairing_verify_peer", {{"peerId", dup}}).ok);
    ASSERT_TRUE(h.run("pairing_verify_peer", {{"peerId", dup}}).ok);  // already verified: still fine
    Json peers = file_json(h)["peers"];
    // After two calls entry 2 is still unverified, so the second call matched entry 0 again and
    // did not move on to the next duplicate.
    EXPECT_EQ(peers[0]["trust"], "verified");
    EXPECT_EQ(peers[2]["trust"], "unverified");

    EXPECT_TRUE(h.shell.events().empty()) << "verifying changes no list";
    ASSERT_TRUE(h.run("pairing_unpair", {{"peerId", dup}}).ok);
    using Events = std::vector<std::pair<std::string, Json>>;
    // One event for the command, not one for each of the two entries it removed.
    EXPECT_EQ(h.shell.events(), (Events{{"identity://changed", Json{{"cause", "unpaired"}}}}));
    peers = file_json(h)["peers"];
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["id"], other);
    EXPECT_EQ(show(h.run("pairing_unpair", {{"peerId", dup}})), "error peer not found: " + dup);
}

TEST(PeerStoreCommands, SaveFailureIsReported) {
    AppHarness h;
    const std::string id(64, 'a');
    seed(h, store_json(nullptr, Json::array({peer_json(id, "k")})));
    // The file's place is taken by a folder: the rename cannot replace it.
    std::filesystem::remove(h.peers.path);
    // The inner folder keeps the path from being an empty directory, so nothing can simply take
    // its place.
    std::filesystem::create_directories(h.peers.path / "sub");
    // Unpairing comes last and must also fail with "io: ", not with "peer not found": the peer is
    // still in memory after the failed saves before it.
    for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{{"pairing_verify_peer", {{"peerId", id}}},
                                                                      {"pairing_own_public_hex", Json::object()},
                                                                      {"pairing_unpair", {{"peerId", id}}}}) {
        auto r = h.run(cmd, args);
        ASSERT_FALSE(r.ok) << cmd;
        EXPECT_EQ(r.error.rfind("io: ", 0), 0u) << cmd << ": " << r.error;
    }
}

TEST(PeerStoreCommands, BrokenLockFailsEveryStoreCommand) {
    AppHarness h;
    // An exception that leaves the function passed to with reaches the caller and marks the lock
    // as broken for good, since the store may have been left half changed.
    try {
        (void)h.peers.store.with([](PeerStore&) -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
    const std::string poisoned = "error peer store mutex poisoned: poisoned lock: another task failed inside";
    // A sound backup, so the import gets as far as the lock.
    const Key32 secret = key_of(2);
    Key32 pub{};
    crypto_scalarmult_base(pub.data(), secret.data());
    // Each command gets arguments good enough to reach the lock; a bad one could fail earlier with
    // another text and prove nothing about the lock.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"pairing_peers_list", Json::object()},
        {"pairing_verify_peer", {{"peerId", "a"}}},
        {"pairing_unpair", {{"peerId", "a"}}},
        {"pairing_own_public_hex", Json::object()},
        {"pairing_safety_number", {{"peerId", "a"}}},
        {"identity_backup_status", Json::object()},
        {"export_identity_backup", {{"passphrase", "123456789012"}}},
        {"import_identity_backup",
         {{"envelopeJson", *seal_backup(OwnIdentity{base64url_encode(pub), "", "", "", ""}, secret, {},
                                        "123456789012", "t", BackupKdf{1, 8388608})},
          {"passphrase", "123456789012"}}},
    };
    for (const auto& [cmd, args] : cases) {
        EXPECT_EQ(show(h.run(cmd, args)), poisoned) << cmd;
    }
    // pairing_own_public_hex would normally create the file, so its absence shows that no command
    // went on to save.
    EXPECT_FALSE(std::filesystem::exists(h.peers.path));
}

}  // namespace

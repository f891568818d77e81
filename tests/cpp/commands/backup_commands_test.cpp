/*
 * Runs the backup and seal commands through an app harness and checks both their answers and what
 * they leave in the peer store. The store tests call seed to put one document both on disk and in
 * memory, run a command, then compare the file with what was there before. Envelopes from export
 * and save go into import, often on a second harness that plays another device, while
 * envelope_around encrypts payloads of a test's own choosing. Save dialogs take their replies from
 * a queue scripted beforehand, so the script calls must be in the order of the saves.
 */
#include <functional>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/app_fixture.hpp"
#include "support/owner_only.hpp"
#include "yol/identity/backup.hpp"
#include "yol/base/encoding.hpp"
#include "yol/identity/identity.hpp"

namespace {

using namespace yol::app;
using namespace yol;
using namespace yol::stores;
using yol::test::AppHarness;
using yol::test::FakeShell;
using yol::test::read_file;
using yol::test::show;
using yol::test::write_file;
using Json = nlohmann::ordered_json;

// 22 characters, well over the minimum of 12 that export and save ask for.
const std::string kPass = "a good long passphrase";

Json identity_json(std::uint8_t seed, const std::string& name, const std::string& created_at) {
    Key32 secret, pub;
    // The secret is one byte repeated and the public key is computed from it, so the pair belongs
    // together and the same seed gives the same identity again. Tests rely on that when they
    // rebuild the expected identity for a comparison.
    secret.fill(seed);
    crypto_scalarmult_base(pub.data(), secret.data());
    return Json{{"public", base64url_encode(pub)}, {"secret", base64url_encode(secret)}, {"name", name},
                {"device", name + "-device"}, {"created_at", created_at}};
}

// A peer whose id is the hex of its key (a byte repeated).
Json peer_json(char id, const std::string& name, const std::string& trust, const std::string& paired_at,
               Json addrs = Json::array()) {
    // For 'a' the key is 32 bytes of 0x61, so the id is "61" written 32 times. Id and static_pk
    // come from the same bytes, which import insists on.
    const std::vector<std::uint8_t> key(32, std::uint8_t(id));
    return Json{{"id", hex_encode(key)}, {"name", name}, {"device", "dev-" + name},
                {"static_pk", base64url_encode(key)},
                {"paired_at", paired_at}, {"last_seen_at", "seen-" + name}, {"trust", trust},
                {"last_addrs", std::move(addrs)}};
}

// The identity and the peers are taken as given, so a test can seed a broken identity too.
void seed(AppHarness& h, Json identity, Json peers, Json last_backup = nullptr) {
    const Json doc = {{"schema", "YOL-PEER-STORE-V1"}, {"version", "0.29.0"}, {"own_identity", std::move(identity)},
                      {"peers", std::move(peers)}, {"last_backup_at", std::move(last_backup)}};
    // File and memory get the same text, so a later difference in the file shows that a command
    // saved something. Seeding only one of them would leave the harness in a state that disagrees
    // with itself.
    write_file(h.peers.path, doc.dump(2));
    auto parsed = PeerStore::parse(doc.dump(2));
    // A failed ASSERT here leaves seed only, not the test that called it; the test goes on,
    // already marked as failed.
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(h.peers.store.with([&](PeerStore& s) { s = *parsed; }));
}

Json status(AppHarness& h) {
    auto r = h.run("identity_backup_status");
    EXPECT_TRUE(r.ok) << show(r);
    return r.value;
}

std::string export_text(AppHarness& h, const std::string& pass = kPass) {
    auto r = h.run("export_identity_backup", {{"passphrase", pass}});
    EXPECT_TRUE(r.ok) << show(r);
    // The empty string keeps a failed export from throwing on a value that is not a string; the
    // failure itself is already recorded by the line above.
    return r.ok ? r.value.get<std::string>() : std::string();
}

TEST(BackupStatus, FreshStore) {
    AppHarness h;
    EXPECT_EQ(status(h).dump(),
              R"({"has_identity":false,"has_never_backed_up":true,"last_backup_at":"","peer_count":0})");
    // Asking for the status must not create an identity or a store file.
    EXPECT_FALSE(std::filesystem::exists(h.peers.path));
}

TEST(ExportBackup, RefusalsLeaveTheStoreAlone) {
    AppHarness h;
    EXPECT_EQ(show(h.run("export_identity_backup", {{"passphrase", kPass}})),
              "error no identity yet — pair a device first");
    // The passphrase was good, so the lack of an identity is the reason for the refusal, and
    // export does not make one to get past it.
    EXPECT_FALSE(std::filesystem::exists(h.peers.path));

    seed(h, identity_json(1, "me", "c"), Json::array());
    const std::string before = read_file(h.peers.path);
    // Counted in bytes this phrase would pass with 22, so the refusal shows that characters are
    // counted.
    EXPECT_EQ(show(h.run("export_identity_backup", {{"passphrase", "äöüßéèêëïîô"}})),  // 11 characters, 22 bytes
              "error internal bug: passphrase must be at least 12 characters");
    EXPECT_EQ(read_file(h.peers.path), before);

    // An identity that does not decode is reported before the passphrase is looked at.
    AppHarness broken;
    Json id = identity_json(1, "me", "c");
    id["secret"] = "";
    seed(broken, id, Json::array());
    EXPECT_EQ(show(broken.run("export_identity_backup", {{"passphrase", "short"}})),
              "error internal bug: own_identity has no secret (file empty, keystore also empty)");
}

TEST(ExportBackup, TwiceGivesTwoStrongEnvelopesAndRecordsNothing) {
    AppHarness h;
    seed(h, identity_json(1, "me", "2020-02-02T00:00:00.000000000Z"), Json::array({peer_json('a', "A", "verified", "p")}));
    const std::string stored = read_file(h.peers.path);
    const std::string first = export_text(h);
    const std::string second = export_text(h);
    EXPECT_NE(first, second);
    // Only a written file counts as a backup (save_identity_backup records it).
    EXPECT_EQ(status(h)["has_never_backed_up"], true);
    // Compared as raw bytes, so even a rewrite of the file that changed its contents in some other
    // field would show.
    EXPECT_EQ(read_file(h.peers.path), stored);
    EXPECT_EQ(Json::parse(first)["schema"], "YOL-IDENTITY-BACKUP-V2");
    EXPECT_EQ(Json::parse(first)["kdf"]["opslimit"], 4);

    for (const auto& env : {first, second}) {
        // A new harness for each envelope proves that each restores by itself, without help from
        // the other.
        AppHarness other;
        auto r = other.run("import_identity_backup", {{"envelopeJson", env}, {"passphrase", kPass}});
        ASSERT_TRUE(r.ok) << show(r);
        EXPECT_EQ(r.value["name"], "me");
        EXPECT_EQ(r.value["peers_restored"], 1);
        // A fresh install restored from a backup has one: the file it came from.
        const Json st = status(other);
        EXPECT_EQ(st["has_never_backed_up"], false);
        EXPECT_EQ(st["last_backup_at"], Json::parse(env)["created_at"]);
    }
    // Restoring the older file again keeps the later time.
    AppHarness twice;
    // The newer envelope goes in first. If import simply copied created_at, the second import
    // would move the time back; the later of the stored and the imported time has to win.
    ASSERT_TRUE(twice.run("import_identity_backup", {{"envelopeJson", second}, {"passphrase", kPass}}).ok);
    ASSERT_TRUE(twice.run("import_identity_backup", {{"envelopeJson", first}, {"passphrase", kPass}}).ok);
    EXPECT_EQ(status(twice)["last_backup_at"], Json::parse(second)["created_at"]);
}

TEST(SaveBackup, RecordsTheTimeOnlyOnceTheFileIsWritten) {
    AppHarness h;
    seed(h, identity_json(1, "me", "c"), Json::array({peer_json('a', "A", "verified", "p")}));
    const std::string before = read_file(h.peers.path);

    // Cancelled, refused and failed saves record nothing and leave the store file alone.
    const auto missing_dir = (h.dir / "no such folder" / "b.json").string();
    // Four replies for the four saves below, used up in this order: cancelled, not a local file, a
    // folder that does not exist, and a dialog that goes away without answering.
    h.shell.script(FakeShell::cancelled());
    h.shell.script(FakeShell::invalid("not a local file"));
    h.shell.script(FakeShell::chosen(missing_dir));
    h.shell.script(FakeShell::dropped());
    // Cancelling is a normal outcome, so the command succeeds with saved false and nulls for the
    // path and the time.
    EXPECT_EQ(show(h.run("save_identity_backup", {{"passphrase", kPass}})),
              R"(ok {"saved":false,"path":null,"last_backup_at":null})");
    EXPECT_EQ(show(h.run("save_identity_backup", {{"passphrase", kPass}})), "error invalid path: not a local file");
    EXPECT_EQ(h.run("save_identity_backup", {{"passphrase", kPass}}).error.rfind("write failed: ", 0), 0u);
    EXPECT_EQ(h.run("save_identity_backup", {{"passphrase", kPass}}).error.rfind("save dialog channel closed: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(missing_dir));
    EXPECT_EQ(status(h)["has_never_backed_up"], true);
    EXPECT_EQ(read_file(h.peers.path), before);
    // Refusals come before any dialog.
    EXPECT_EQ(show(h.run("save_identity_backup", {{"passphrase", "too short"}})),
              "error internal bug: passphrase must be at least 12 characters");
    // Five saves have been tried, but the one with the short passphrase asked for no dialog, so
    // the count stays at four.
    EXPECT_EQ(h.shell.save_requests().size(), 4u);

    const auto path = (h.dir / "backup.json").string();
    h.shell.script(FakeShell::chosen(path));
    auto saved = h.run("save_identity_backup", {{"passphrase", kPass}});
    ASSERT_TRUE(saved.ok) << show(saved);
    EXPECT_EQ(saved.value["saved"], true);
    EXPECT_EQ(saved.value["path"], path);
    EXPECT_TRUE(yol::test::is_owner_only(path));
    const Json after = status(h);
    EXPECT_EQ(after["has_never_backed_up"], false);
    // The time in the answer, in the status and in the file must be one value; taking the clock
    // separately for each would make them differ.
    EXPECT_EQ(after["last_backup_at"], saved.value["last_backup_at"]);
    EXPECT_EQ(Json::parse(read_file(h.peers.path))["last_backup_at"], saved.value["last_backup_at"]);

    const auto requests = h.shell.save_requests();
    const auto& req = requests.back();
    // The first ten characters of the time are its date: 2020-02-02T00:00:00.000000000Z would give
    // yol-identity-backup-2020-02-02.json.
    EXPECT_EQ(req.suggested_name, "yol-identity-backup-" + saved.value["last_backup_at"].get<std::string>().substr(0, 10) + ".json");
    EXPECT_EQ(req.filter.extensions, std::vector<std::string>{"json"});

    // The file holds a backup that restores elsewhere.
    AppHarness other;
    auto r = other.run("import_identity_backup", {{"envelopeJson", read_file(path)}, {"passphrase", kPass}});
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.value["peers_restored"], 1);

    // A later save moves the time forward; a given file name is suggested as it is.
    h.shell.script(FakeShell::chosen(path));
    // The same path is chosen again, so this save also has to replace a file that exists.
    auto again = h.run("save_identity_backup", {{"passphrase", kPass}, {"filename", "mine.json"}});
    ASSERT_TRUE(again.ok) << show(again);
    // The times are compared as text. That follows time order because they have a fixed width and
    // run from year down to fraction of a second.
    EXPECT_GT(again.value["last_backup_at"].get<std::string>(), saved.value["last_backup_at"].get<std::string>());
    EXPECT_EQ(h.shell.save_requests().back().suggested_name, "mine.json");
}

TEST(ImportBackup, ReplacesIdentityAndMergesPeers) {
    // The device the backup came from.
    AppHarness source;
    // Peer 's' is known to both devices with different details, and 'n' only to this one, so a
    // single import covers both updating and adding.
    seed(source, identity_json(7, "old phone", "2019-01-01T00:00:00.000000000Z"),
         Json::array({peer_json('s', "Shared new name", "unverified", "source-paired", Json::array({"10.1.1.1:9"})),
                      peer_json('n', "Only in backup", "verified", "np")}));
    const std::string envelope = export_text(source);

    // The device it is restored onto.
    AppHarness h;
    // This device has an identity of its own, a peer the backup lacks and an earlier backup time,
    // so the import has something to replace, to keep and to move forward.
    seed(h, identity_json(3, "new laptop", "2024-01-01T00:00:00.000000000Z"),
         Json::array({peer_json('l', "Local only", "unverified", "lp"),
                      peer_json('s', "Shared old name", "verified", "local-paired", Json::array({"192.168.0.9:1"}))}),
         "2023-03-03T00:00:00.000000000Z");

    auto r = h.run("import_identity_backup", {{"envelopeJson", envelope}, {"passphrase", kPass}});
    ASSERT_TRUE(r.ok) << show(r);
    const std::string restored_hex = source.run("pairing_own_public_hex").value.get<std::string>();
    // Comparing dumps of ordered objects checks the order of the keys as well. peers_restored
    // counts what came from the backup, one updated and one added, not the three peers in the
    // resulting list.
    EXPECT_EQ(r.value.dump(), Json({{"own_public_hex", restored_hex},
                                    {"name", "old phone"},
                                    {"device", "old phone-device"},
                                    {"peers_restored", 2},
                                    {"backup_created_at", "2019-01-01T00:00:00.000000000Z"}})
                                  .dump());
    // backup_created_at is the time the restored identity was made, here in 2019, and not the time
    // of the envelope, which is later.
    EXPECT_LT(r.value["backup_created_at"].get<std::string>(), Json::parse(envelope)["created_at"].get<std::string>());

    // The restored key pair is used at once, and every panel is told to read it again.
    EXPECT_EQ(h.run("pairing_own_public_hex").value, restored_hex);
    using Events = std::vector<std::pair<std::string, Json>>;
    EXPECT_EQ(h.shell.events(), (Events{{"identity://changed", Json{{"cause", "restored"}}}}));

    const Json saved = Json::parse(read_file(h.peers.path));
    EXPECT_EQ(saved["own_identity"], identity_json(7, "old phone", "2019-01-01T00:00:00.000000000Z"));
    // The restored file counts as a backup from its own time, later than the one kept here.
    EXPECT_EQ(saved["last_backup_at"], Json::parse(envelope)["created_at"]);
    const Json& peers = saved["peers"];
    // Two local peers plus one new one. Those already here keep their places and the new one goes
    // to the end, so the checks by index depend on the seeding order.
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0], peer_json('l', "Local only", "unverified", "lp"));
    // Known peer: keeps its first pairing time and trust, takes the rest from the backup.
    Json merged = peer_json('s', "Shared new name", "verified", "local-paired", Json::array({"10.1.1.1:9"}));
    // The helper derives last_seen_at and the device from the name, so the equality also shows
    // that those two were taken from the backup.
    EXPECT_EQ(peers[1], merged);
    EXPECT_EQ(peers[2], peer_json('n', "Only in backup", "verified", "np"));
}

// An envelope around any plaintext, encrypted by hand.
std::string envelope_around(const std::string& plain, const std::string& pass) {
    // In this form the key is a plain 32-byte hash of a fixed prefix and the passphrase, without a
    // salt. Prefix, hash length and order must match what import computes, or decryption fails.
    const std::string material = "YOL-IDENTITY-BACKUP-V1-KDF:" + pass;
    unsigned char key[32];
    crypto_generichash(key, 32, reinterpret_cast<const unsigned char*>(material.data()), material.size(), nullptr, 0);
    // A fixed nonce makes the result repeatable. The ciphertext is the plaintext plus a 16-byte
    // tag, so the buffer is filled exactly and clen is not needed afterwards.
    std::vector<std::uint8_t> nonce(24, 1), ct(plain.size() + 16);
    unsigned long long clen = 0;
    // This text is not stored in the ciphertext but is covered by its tag, so import has to supply
    // the same bytes to open the envelope.
    const std::string ad = "YOL-IDENTITY-BACKUP-V1";
    crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &clen, reinterpret_cast<const unsigned char*>(plain.data()),
                                               plain.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                               ad.size(), nullptr, nonce.data(), key);
    return Json{{"schema", "YOL-IDENTITY-BACKUP-V1"}, {"created_at", "c"}, {"app_version", "0.29.0"},
                {"nonce", base64url_encode(nonce)}, {"ciphertext", base64url_encode(ct)}}
        .dump(2);
}

TEST(ImportBackup, BadInputChangesNothing) {
    AppHarness source;
    seed(source, identity_json(7, "src", "c"), Json::array());
    const std::string good = export_text(source);
    Json no_version = Json::parse(good);
    no_version.erase("app_version");
    // Valid JSON with a public key that is not base64. Wrapped with the right passphrase it
    // decrypts, so the error has to come from decoding the key.
    Json bad_public = {{"schema", "YOL-PEER-STORE-V1"},
                       {"own_identity", {{"public", "not base64!"}, {"secret", ""}, {"name", ""}, {"device", ""},
                                         {"created_at", ""}}},
                       {"peers", Json::array()}};

    AppHarness h;
    seed(h, identity_json(3, "mine", "c"), Json::array({peer_json('l', "L", "verified", "p")}));
    const std::string before = read_file(h.peers.path);
    const std::string before_hex = h.run("pairing_own_public_hex").value;
    const std::string saved_again = read_file(h.peers.path);  // own_public_hex saves: the baseline is this file

    // One bad input and its expected error. prefix_only is for messages with a further detail at
    // the end that the test does not pin down.
    struct Case {
        std::string envelope, pass, text;
        bool prefix_only = false;
    };
    // The cases fail at different stages: the passphrase, decryption, parsing the envelope, and
    // reading the payload after it has been decrypted.
    const std::vector<Case> cases = {
        {good, "", "internal bug: passphrase must not be empty"},
        {good, kPass + "x", "internal bug: wrong passphrase or corrupted backup"},
        {no_version.dump(2), kPass, "internal bug: envelope parse: missing field `app_version`", true},
        {"", kPass, "internal bug: envelope parse: ", true},
        {envelope_around(bad_public.dump(), kPass), kPass, "decode own_identity.public: ", true},
        {envelope_around("[1,2]", kPass), kPass, "internal bug: payload parse: ", true},
    };
    for (const auto& c : cases) {
        auto r = h.run("import_identity_backup", {{"envelopeJson", c.envelope}, {"passphrase", c.pass}});
        ASSERT_FALSE(r.ok) << c.text;
        if (c.prefix_only) EXPECT_EQ(r.error.rfind(c.text, 0), 0u) << r.error;
        else EXPECT_EQ(r.error, c.text);
        // Checked after each case, so the message names the input that changed the file.
        EXPECT_EQ(read_file(h.peers.path), saved_again) << c.text;
    }
    // The file alone would not reveal a changed identity in memory, so the key is asked for once
    // more.
    EXPECT_EQ(h.run("pairing_own_public_hex").value, before_hex);
    // Reading the own key saved the store, yet the bytes equal what seed wrote: saving an
    // unchanged store reproduces its text.
    EXPECT_EQ(before, saved_again);
    EXPECT_TRUE(h.shell.events().empty()) << "nothing changed, nothing told";
}

// A payload that opens with its passphrase; `damage` breaks one thing in it.
Json sound_payload() {
    // It carries no version and no last_backup_at; import accepts it without them, as the end of
    // the next test shows.
    return Json{{"schema", "YOL-PEER-STORE-V1"},
                {"own_identity", identity_json(7, "restored", "c")},
                {"peers", Json::array({peer_json('a', "A", "verified", "p"), peer_json('n', "N", "unverified", "q")})}};
}

// Each payload decrypts and parses, so only the checks on its contents can stop it. A broken
// second peer must leave the identity and the first peer unapplied as well.
TEST(ImportBackup, ChecksEverythingBeforeChangingAnything) {
    Key32 other_secret, other_pub;
    // Seed 8 gives a proper key pair, but not the one in the payload, which uses seed 7. Lengths
    // are right on both sides, so only recomputing the public key from the secret finds the
    // mismatch.
    other_secret.fill(8);
    crypto_scalarmult_base(other_pub.data(), other_secret.data());
    struct Case {
        std::function<void(Json&)> damage;
        std::string text;
    };
    // "AAAA" is valid base64 for 3 bytes, so it gets past decoding and fails on length. Messages
    // count peers from 1, so index 1 is peer 2. In the last case the id is that of peer 'a', 0x61
    // repeated, while static_pk still holds 0x6e repeated.
    const std::vector<Case> cases = {
        {[](Json& p) { p["own_identity"]["public"] = "AAAA"; },
         "backup rejected: own_identity.public is 3 bytes (expected 32)"},
        {[](Json& p) { p["own_identity"].erase("secret"); }, "backup rejected: own_identity.secret is missing"},
        {[](Json& p) { p["own_identity"]["secret"] = "AAAA"; },
         "backup rejected: own_identity.secret is 3 bytes (expected 32)"},
        {[&](Json& p) { p["own_identity"]["secret"] = base64url_encode(other_secret); },
         "backup rejected: own_identity.secret does not belong to own_identity.public"},
        {[&](Json& p) { p["own_identity"]["public"] = base64url_encode(other_pub); },
         "backup rejected: own_identity.secret does not belong to own_identity.public"},
        {[](Json& p) { p["peers"][1]["static_pk"] = "AAAA"; },
         "backup rejected: peer 2: static_pk is 3 bytes (expected 32)"},
        {[](Json& p) { p["peers"][1]["id"] = p["peers"][0]["id"]; },
         "backup rejected: peer 2: id does not match its static_pk"},
    };

    AppHarness h;
    seed(h, identity_json(3, "mine", "c"), Json::array({peer_json('l', "L", "verified", "p")}));
    const std::string before = read_file(h.peers.path);
    for (const auto& c : cases) {
        // A new payload each time, so that the damage of one case does not carry over into the
        // next.
        Json payload = sound_payload();
        c.damage(payload);
        auto r = h.run("import_identity_backup", {{"envelopeJson", envelope_around(payload.dump(), kPass)},
                                                  {"passphrase", kPass}});
        EXPECT_EQ(show(r), "error " + c.text);
        EXPECT_EQ(read_file(h.peers.path), before) << c.text;
    }
    // These two read the store in memory, where a half-applied import could show even with the
    // file untouched.
    EXPECT_EQ(h.run("pairing_peers_list").value.size(), 1u);
    EXPECT_EQ(h.run("identity_backup_status").value["peer_count"], 1);

    // The sound payload, in the first (specified) form, still restores.
    auto r = h.run("import_identity_backup", {{"envelopeJson", envelope_around(sound_payload().dump(), kPass)},
                                              {"passphrase", kPass}});
    // This is the counterpart of the cases above: the same payload without damage goes through, so
    // their errors came from the damage and not from the hand-made envelope.
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.value["peers_restored"], 2);
    EXPECT_EQ(Json::parse(read_file(h.peers.path))["own_identity"], identity_json(7, "restored", "c"));
}

TEST(SealCommands, RoundTripAndErrorsThroughTheBridge) {
    AppHarness h;
    const std::string inner = R"({"schema":"KAL-MORP-TZ-VAULT-V2"})";
    // A single space is accepted as a phrase; only the empty one is refused.
    auto sealed = h.run("seal_vault_cmd", {{"innerVaultJson", inner}, {"sealPhrase", " "}});
    ASSERT_TRUE(sealed.ok) << show(sealed);
    const std::string text = sealed.value.get<std::string>();
    EXPECT_EQ(h.run("is_sealed_cmd", {{"jsonStr", text}}).value, true);
    EXPECT_EQ(h.run("is_sealed_cmd", {{"jsonStr", inner}}).value, false);
    // Text that is not JSON gives a plain false, not an error, so a caller can ask about any
    // string.
    EXPECT_EQ(h.run("is_sealed_cmd", {{"jsonStr", "not json"}}).value, false);

    auto opened = h.run("unseal_vault_cmd", {{"sealedJson", text}, {"sealPhrase", " "}});
    ASSERT_TRUE(opened.ok) << show(opened);
    // The inner text comes back exactly as it went in, not parsed and written out again in another
    // layout.
    EXPECT_EQ(opened.value, inner);

    EXPECT_EQ(show(h.run("seal_vault_cmd", {{"innerVaultJson", inner}, {"sealPhrase", ""}})),
              "error internal bug: seal phrase must not be empty");
    // Two spaces do not open what one space sealed, so phrases are neither trimmed nor folded.
    EXPECT_EQ(show(h.run("unseal_vault_cmd", {{"sealedJson", text}, {"sealPhrase", "  "}})),
              "error internal bug: seal decrypt failed: wrong phrase or tampered");
    // A schema that is a number is reported as missing, the same as having none.
    EXPECT_EQ(show(h.run("unseal_vault_cmd", {{"sealedJson", R"({"schema":2})"}, {"sealPhrase", "p"}})),
              "error internal bug: missing schema in sealed json");
    // No store is touched.
    EXPECT_FALSE(std::filesystem::exists(h.peers.path.parent_path()));
}

}  // namespace

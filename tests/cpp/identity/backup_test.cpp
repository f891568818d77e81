/*
 * Seals identity backups and opens them again, and checks that damaged input is refused with a
 * fixed text and error code. Two envelope forms are covered: V1 takes its key from a BLAKE2b hash
 * of a label and the passphrase, while V2 uses Argon2id with a salt and cost written in the
 * envelope. The by-hand helpers call libsodium directly, so a mistake shared by sealing and
 * opening still shows. The error tables alter one good envelope and expect the text of the first
 * check that fails. The last tests skip encryption and look at decoded payloads and at the V1 key
 * itself.
 */
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "yol/identity/backup.hpp"
#include "yol/base/encoding.hpp"

namespace {

using namespace yol;
using namespace yol::identity;
using namespace yol::stores;
using OJson = nlohmann::ordered_json;

// Sits right on the minimum length for sealing. The wrong passphrase used below, "twelve chars!",
// has 13 characters, so it is refused for giving another key and not for its length.
const char* kPass = "twelve chars";  // exactly 12
// The lowest cost a reader accepts, to keep the tests quick; exports use kStrongBackupKdf.
constexpr BackupKdf kCheap{1, 8388608};

// The array starts uninitialised and is filled whole, so equal values of v give equal keys and
// different values give different ones. The bytes are no matching key pair, which sealing and
// opening accept; check_backup_payload does not.
std::array<std::uint8_t, 32> key_of(std::uint8_t v) {
    std::array<std::uint8_t, 32> k;
    k.fill(v);
    return k;
}

// The secret is left empty here because sealing takes the raw key as its own argument and writes
// it into the payload.
OwnIdentity identity() {
    return OwnIdentity{base64url_encode(key_of(1)), "", "Ada", "laptop", "2020-01-01T00:00:00.000000000Z"};
}

std::vector<StoredPeer> peers() {
    // The ids are 64 repeated letters and do not match the static keys. open_backup returns them
    // as they are; comparing id and key is the job of check_backup_payload.
    StoredPeer a{std::string(64, 'a'), "Bob", "phone", base64url_encode(key_of(2)), "p1", "s1", Trust::Verified,
                 {"192.168.1.5:4000"}};
    // Quotes and a non-ASCII sign in the name, an empty device and an empty address list must all
    // come through the JSON unchanged.
    StoredPeer b{std::string(64, 'b'), "Cy \"q\" ✓", "", base64url_encode(key_of(3)), "p2", "s2", Trust::Unverified,
                 {}};
    return {a, b};
}

// Decrypts an envelope without the code under test.
std::optional<std::string> open_by_hand(const std::string& envelope, const std::string& pass) {
    auto env = OJson::parse(envelope);
    // The label is put directly in front of the passphrase and the two are hashed as one unkeyed
    // message. No salt goes in, so one passphrase gives the same V1 key for each backup.
    const std::string material = "YOL-IDENTITY-BACKUP-V1-KDF:" + pass;
    unsigned char key[32];
    crypto_generichash(key, 32, reinterpret_cast<const unsigned char*>(material.data()), material.size(), nullptr, 0);
    auto nonce = *base64url_decode(env["nonce"].get<std::string>());
    auto ct = *base64url_decode(env["ciphertext"].get<std::string>());
    // The last 16 bytes are the Poly1305 tag. Without this guard a 3-byte ciphertext would make
    // the unsigned size() - 16 wrap round to a huge length.
    if (ct.size() < 16) return std::nullopt;
    std::string plain(ct.size() - 16, '\0');
    unsigned long long plen = 0;
    // Authenticated but not encrypted: the tag verifies only if the same schema name is given here
    // as when sealing.
    const std::string ad = "YOL-IDENTITY-BACKUP-V1";
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                   ct.data(), ct.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                                   ad.size(), nonce.data(), key) != 0)
        return std::nullopt;
    return plain;
}

// An envelope around any plaintext, encrypted by hand.
std::string envelope_by_hand(const std::string& plain, const std::string& pass) {
    const std::string material = "YOL-IDENTITY-BACKUP-V1-KDF:" + pass;
    unsigned char key[32];
    crypto_generichash(key, 32, reinterpret_cast<const unsigned char*>(material.data()), material.size(), nullptr, 0);
    // A fixed nonce makes the envelope repeatable. The ciphertext buffer needs 16 bytes more than
    // the plaintext for the tag, so the 8 bytes of "not json" become 24.
    std::vector<std::uint8_t> nonce(24, 5), ct(plain.size() + 16);
    unsigned long long clen = 0;
    const std::string ad = "YOL-IDENTITY-BACKUP-V1";
    crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &clen, reinterpret_cast<const unsigned char*>(plain.data()),
                                               plain.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                               ad.size(), nullptr, nonce.data(), key);
    // The creation time "x" is no timestamp, and envelopes built here still open, so a failure in
    // a test using them comes from the payload.
    OJson env = {{"schema", "YOL-IDENTITY-BACKUP-V1"}, {"created_at", "x"}, {"app_version", "0.29.0"},
                 {"nonce", base64url_encode(nonce)}, {"ciphertext", base64url_encode(ct)}};
    return env.dump(2);
}

// The first (specified) form, which imports must keep reading.
std::string make_envelope(const std::string& pass = kPass) {
    // A non-fatal EXPECT is used because ASSERT returns without a value and cannot stand in a
    // function that returns a string. If sealing fails, the caller gets an empty envelope.
    auto env = seal_backup_v1(identity(), key_of(9), peers(), pass, "2024-05-05T10:00:00.000000000Z");
    EXPECT_TRUE(env) << env.error().text();
    return env ? *env : std::string();
}

std::string open_error(const std::string& envelope, const std::string& pass = kPass) {
    auto r = open_backup(envelope, pass);
    // An unexpected success becomes a text that matches no expected error, so the caller's
    // comparison fails and shows what happened.
    if (r) return "<opened>";
    EXPECT_EQ(r.error().kind(), PairingError::Kind::Internal);
    return r.error().text();
}

TEST(Backup, RoundTripRestoresIdentityWithSecretAndAllPeers) {
    const std::string env = make_envelope();
    auto r = open_backup(env, kPass);
    ASSERT_TRUE(r) << r.error().text();
    OwnIdentity expected = identity();
    // Sealing was given identity() with an empty secret, so the opened record differs from the
    // input in this one field.
    expected.secret = base64url_encode(key_of(9));  // filled from the decoded key
    EXPECT_EQ(r->own_identity, expected);
    EXPECT_EQ(r->peers, peers());
}

TEST(Backup, EnvelopeAndPayloadForms) {
    const std::string env = make_envelope();
    // The search starts at the last character, so this states that the envelope does not end with
    // a newline.
    EXPECT_EQ(env.find('\n', env.size() - 1), std::string::npos);
    auto j = OJson::parse(env);
    std::vector<std::string> keys;
    for (auto& [k, _] : j.items()) keys.push_back(k);
    // Ordered JSON keeps the keys as written, so this pins their order and also shows that no
    // further field is present.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "created_at", "app_version", "nonce", "ciphertext"}));
    EXPECT_EQ(j["schema"], "YOL-IDENTITY-BACKUP-V1");
    EXPECT_EQ(j["created_at"], "2024-05-05T10:00:00.000000000Z");
    EXPECT_EQ(j["app_version"], "0.29.0");
    // A 24-byte nonce is 192 bits, which at 6 bits a character gives 32 base64url characters.
    EXPECT_EQ(j["nonce"].get<std::string>().size(), 32u);
    // Parsing and writing again with an indent of 2 must give the same bytes, which fixes the
    // whitespace of the envelope too.
    EXPECT_EQ(env, j.dump(2));

    auto plain = open_by_hand(env, kPass);
    ASSERT_TRUE(plain);
    auto p = OJson::parse(*plain);
    EXPECT_EQ(*plain, p.dump());  // compact
    // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
    // order of the leading payload fields.
    EXPECT_EQ(plain->rfind(R"({"schema":"YOL-PEER-STORE-V1","own_identity":{"public":")", 0), 0u) << *plain;
    EXPECT_EQ(p["own_identity"]["secret"], base64url_encode(key_of(9)));
    ASSERT_EQ(p["peers"].size(), 2u);
    EXPECT_EQ(p["peers"][0]["trust"], "verified");
    // A peer without addresses is written with an empty array; the field is not left out.
    EXPECT_EQ(p["peers"][1]["last_addrs"], OJson::array());
}

TEST(Backup, TwoExportsDifferAndBothOpen) {
    const std::string a = make_envelope(), b = make_envelope();
    // The V1 key is the same for both exports, so a new nonce is what keeps the two encryptions
    // apart. Repeating a nonce under one key would break the cipher.
    EXPECT_NE(OJson::parse(a)["nonce"], OJson::parse(b)["nonce"]);
    EXPECT_TRUE(open_backup(a, kPass));
    EXPECT_TRUE(open_backup(b, kPass));
}

// The emoji rows rule out other ways of counting: eleven lock signs are 44 bytes and 22 UTF-16
// units, yet they are refused as 11 characters.
TEST(Backup, PassphraseLengthCountsCodePoints) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"123456789012", true},
        {"12345678901", false},
        {"äöüßéèêëïîôû", true},   // 12 characters, 24 bytes
        {"äöüßéèêëïîô", false},    // 11 characters, 22 bytes
        {"🔒🔒🔒🔒🔒🔒🔒🔒🔒🔒🔒", false},  // 11 characters, 44 bytes
        {"🔒🔒🔒🔒🔒🔒🔒🔒🔒🔒🔒🔒", true},
        {"", false},
    };
    for (const auto& [pass, ok] : cases) {
        // The cheap cost matters here because each accepted row derives an Argon2id key twice,
        // once to seal and once to open.
        auto env = seal_backup(identity(), key_of(9), {}, pass, "t", kCheap);
        EXPECT_EQ(bool(env), ok) << pass;
        if (!env) EXPECT_EQ(env.error().text(), "internal bug: passphrase must be at least 12 characters");
        else EXPECT_TRUE(open_backup(*env, pass)) << pass;
    }
}

TEST(Backup, OpenErrorsInCheckOrder) {
    const std::string good = make_envelope();
    // Parses the good envelope afresh on each call, so a row carries just its own change. A
    // discarded value means that the key is erased instead of set.
    auto with = [&](const char* key, OJson value) {
        auto j = OJson::parse(good);
        if (value.is_discarded()) j.erase(key);
        else j[key] = value;
        return j.dump(2);
    };
    const OJson drop = OJson(OJson::value_t::discarded);
    // Correct base64url of the wrong length, so the row gets past decoding and reaches the length
    // check.
    const std::string n16 = base64url_encode(std::vector<std::uint8_t>(16, 1));
    // With prefix_only set, text is just the beginning of the expected message, for rows where
    // more detail may follow it.
    struct Case {
        std::string envelope, pass, text;
        bool prefix_only = false;
    };
    // The rows follow the checks: passphrase, envelope fields, schema, nonce, ciphertext,
    // decryption, payload. The duplicate nonce is spliced in as text, since a JSON object holds
    // one value per key. "AAAA" decodes to 3 bytes, fewer than a tag, and gets the same answer as
    // a wrong passphrase.
    const std::vector<Case> cases = {
        {good, "", "internal bug: passphrase must not be empty"},
        {"", kPass, "internal bug: envelope parse: ", true},
        {"not json", kPass, "internal bug: envelope parse: ", true},
        {with("app_version", drop), kPass, "internal bug: envelope parse: missing field `app_version`", true},
        {with("nonce", 5), kPass, "internal bug: envelope parse: ", true},
        {good.substr(0, good.size() - 1) + ",\n  \"nonce\": \"x\"\n}", kPass,
         "internal bug: envelope parse: duplicate field `nonce`", true},
        {with("schema", "YOL-SEAL-V1"), kPass,
         "internal bug: unsupported backup schema: YOL-SEAL-V1 (expected YOL-IDENTITY-BACKUP-V1)"},
        {with("nonce", "AAAA="), kPass, "internal bug: nonce decode: ", true},
        {with("nonce", n16), kPass, "internal bug: nonce wrong length: 16 (expected 24)"},
        {with("ciphertext", "@@"), kPass, "internal bug: ciphertext decode: ", true},
        {good, "twelve chars!", "internal bug: wrong passphrase or corrupted backup"},
        {with("ciphertext", "AAAA"), kPass, "internal bug: wrong passphrase or corrupted backup"},
        {envelope_by_hand("not json", kPass), kPass, "internal bug: payload parse: ", true},
        {envelope_by_hand(R"({"schema":"YOL-PEER-STORE-V1","peers":[]})", kPass), kPass,
         "internal bug: payload parse: missing field `own_identity`", true},
    };
    for (const auto& c : cases) {
        const std::string got = open_error(c.envelope, c.pass);
        if (c.prefix_only) {
            EXPECT_EQ(got.rfind(c.text, 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.text);
        }
    }
}

TEST(Backup, AnyChangedCiphertextCharacterIsRefused) {
    const std::string good = make_envelope();
    auto j = OJson::parse(good);
    const std::string ct = j["ciphertext"];
    // Start, middle and last but one. The very last character is avoided because in unpadded
    // base64 it may carry unused bits, so changing it could be a decoding matter and not a changed
    // byte.
    for (std::size_t at : {std::size_t(0), ct.size() / 2, ct.size() - 2}) {
        std::string changed = ct;
        // The replacement always differs from the old character and stays in the base64url
        // alphabet, so the text still decodes and the tag is what refuses it.
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        j["ciphertext"] = changed;
        EXPECT_EQ(open_error(j.dump(2)), "internal bug: wrong passphrase or corrupted backup") << at;
    }
}

// A payload without trust or secret still opens: trust becomes Unverified, the lower level, and
// the secret stays empty. The inner schema name is not compared with anything, as "anything" is
// accepted.
TEST(Backup, PayloadReadsOmittedTrustAndSecretLeniently) {
    OJson payload = {{"schema", "anything"},
                     {"own_identity", {{"public", "p"}, {"name", "n"}, {"device", "d"}, {"created_at", "c"}}},
                     {"peers", OJson::array({{{"id", "i"},
                                              {"name", "n"},
                                              {"device", "d"},
                                              {"static_pk", "k"},
                                              {"paired_at", "a"},
                                              {"last_seen_at", "b"},
                                              {"last_addrs", OJson::array()}}})}};
    auto r = open_backup(envelope_by_hand(payload.dump(), kPass), kPass);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->own_identity.secret, "");
    ASSERT_EQ(r->peers.size(), 1u);
    EXPECT_EQ(r->peers[0].trust, Trust::Unverified);
}

// Decrypts a strong-form envelope without the code under test.
std::optional<std::string> open_strong_by_hand(const std::string& envelope, const std::string& pass) {
    auto env = OJson::parse(envelope);
    auto salt = *base64url_decode(env["kdf"]["salt"].get<std::string>());
    unsigned char key[32];
    // Cost and salt are read from the envelope, so this helper follows whatever the export wrote.
    // Argon2id returns non-zero when it cannot finish, for example when the memory cannot be had.
    if (crypto_pwhash(key, 32, pass.data(), pass.size(), salt.data(), env["kdf"]["opslimit"].get<unsigned long long>(),
                      env["kdf"]["memlimit"].get<std::size_t>(), crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    auto nonce = *base64url_decode(env["nonce"].get<std::string>());
    auto ct = *base64url_decode(env["ciphertext"].get<std::string>());
    if (ct.size() < 16) return std::nullopt;
    std::string plain(ct.size() - 16, '\0');
    unsigned long long plen = 0;
    // V2 has its own associated data, so its ciphertext cannot verify under the V1 name even if
    // the keys were equal.
    const std::string ad = "YOL-IDENTITY-BACKUP-V2";
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                   ct.data(), ct.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                                   ad.size(), nonce.data(), key) != 0)
        return std::nullopt;
    return plain;
}

TEST(StrongBackup, ExportsUseArgon2idAtTheStrongCostAndDecodeByHand) {
    // No cost is passed, so this exercises the default that real exports get, and it is slower
    // than the tests that use kCheap.
    auto env = seal_backup(identity(), key_of(9), peers(), kPass, "2024-05-05T10:00:00.000000000Z");
    ASSERT_TRUE(env) << env.error().text();
    auto j = OJson::parse(*env);
    std::vector<std::string> keys;
    for (auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "created_at", "app_version", "kdf", "nonce", "ciphertext"}));
    EXPECT_EQ(j["schema"], "YOL-IDENTITY-BACKUP-V2");
    // The salt is random and therefore copied from the envelope; the rest is fixed. Comparing the
    // dumped text checks key order as well. The memory limit of 100663296 bytes is 96 MiB.
    EXPECT_EQ(j["kdf"].dump(), OJson({{"algorithm", "argon2id"},
                                      {"opslimit", 4},
                                      {"memlimit", 100663296},
                                      {"salt", j["kdf"]["salt"]}})
                                   .dump());
    EXPECT_EQ(base64url_decode(j["kdf"]["salt"].get<std::string>())->size(), 16u);
    EXPECT_EQ(*env, j.dump(2));

    auto plain = open_strong_by_hand(*env, kPass);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->rfind(R"({"schema":"YOL-PEER-STORE-V1","own_identity":{"public":")", 0), 0u) << *plain;
    auto r = open_backup(*env, kPass);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->own_identity.secret, base64url_encode(key_of(9)));
    EXPECT_EQ(r->peers, peers());
}

TEST(StrongBackup, FreshSaltAndNonceEachTimeAndBothOpen) {
    auto a = seal_backup(identity(), key_of(9), {}, kPass, "t", kCheap);
    auto b = seal_backup(identity(), key_of(9), {}, kPass, "t", kCheap);
    ASSERT_TRUE(a && b);
    // Both calls have identical input, so the differences can come only from fresh random values.
    // A new salt already gives each export its own key.
    EXPECT_NE(OJson::parse(*a)["kdf"]["salt"], OJson::parse(*b)["kdf"]["salt"]);
    EXPECT_NE(OJson::parse(*a)["nonce"], OJson::parse(*b)["nonce"]);
    EXPECT_TRUE(open_backup(*a, kPass));
    EXPECT_TRUE(open_backup(*b, kPass));
}

TEST(StrongBackup, OpenErrorsInCheckOrder) {
    auto sealed = seal_backup(identity(), key_of(9), peers(), kPass, "t", kCheap);
    ASSERT_TRUE(sealed);
    const std::string good = *sealed;
    // Does for the nested kdf object what the next helper does for the top level: set one field,
    // or erase it when the value is discarded.
    auto with_kdf = [&](const char* key, OJson value) {
        auto j = OJson::parse(good);
        if (value.is_discarded()) j["kdf"].erase(key);
        else j["kdf"][key] = value;
        return j.dump(2);
    };
    auto with = [&](const char* key, OJson value) {
        auto j = OJson::parse(good);
        if (value.is_discarded()) j.erase(key);
        else j[key] = value;
        return j.dump(2);
    };
    const OJson drop = OJson(OJson::value_t::discarded);
    struct Case {
        std::string envelope, text;
        bool prefix_only = false;
    };
    // The cost rows sit just outside each limit: 0 and 11 for 1-10, 8388607 for one byte under 8
    // MiB and 268435457 for one byte over 256 MiB. An opslimit of 2 and a 16-byte salt are in
    // range, so those rows get as far as decryption and fail there.
    const std::vector<Case> cases = {
        {with("kdf", drop), "internal bug: envelope parse: missing field `kdf`", true},
        {with_kdf("salt", drop), "internal bug: envelope parse: missing field `salt`", true},
        {with_kdf("opslimit", "1"), "internal bug: envelope parse: ", true},
        {with_kdf("algorithm", "argon2i"), "internal bug: unsupported kdf algorithm: argon2i (expected argon2id)"},
        {with_kdf("opslimit", 0), "internal bug: kdf opslimit out of range (1-10)"},
        {with_kdf("opslimit", 11), "internal bug: kdf opslimit out of range (1-10)"},
        {with_kdf("memlimit", 8388607), "internal bug: kdf memlimit out of range (8-256 MiB)"},
        {with_kdf("memlimit", 268435457), "internal bug: kdf memlimit out of range (8-256 MiB)"},
        {with_kdf("salt", "AAAA="), "internal bug: salt decode: ", true},
        {with_kdf("salt", base64url_encode(std::vector<std::uint8_t>(15, 1))),
         "internal bug: salt wrong length: 15 (expected 16)"},
        {with("nonce", base64url_encode(std::vector<std::uint8_t>(16, 1))),
         "internal bug: nonce wrong length: 16 (expected 24)"},
        // Any change to the cost or salt gives another key.
        {with_kdf("opslimit", 2), "internal bug: wrong passphrase or corrupted backup"},
        {with_kdf("salt", base64url_encode(std::vector<std::uint8_t>(16, 1))),
         "internal bug: wrong passphrase or corrupted backup"},
        // Relabelled as the first form: another key and another associated data.
        {with("schema", "YOL-IDENTITY-BACKUP-V1"), "internal bug: wrong passphrase or corrupted backup"},
        {with("schema", "YOL-IDENTITY-BACKUP-V3"),
         "internal bug: unsupported backup schema: YOL-IDENTITY-BACKUP-V3 (expected YOL-IDENTITY-BACKUP-V1)"},
    };
    for (const auto& c : cases) {
        const std::string got = open_error(c.envelope);
        if (c.prefix_only) {
            EXPECT_EQ(got.rfind(c.text, 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.text);
        }
    }
    // Stands apart because the rows of this table have no passphrase of their own and use kPass.
    EXPECT_EQ(open_error(good, "twelve chars!"), "internal bug: wrong passphrase or corrupted backup");
}

// The text stays "internal bug: ..."; the code says which failure it was.
TEST(Backup, FailuresCarryTheirCode) {
    const std::string good = make_envelope();
    auto j = OJson::parse(good);
    std::string ct = j["ciphertext"];
    // Changes a character near the start to another valid one, so decoding works and
    // authentication fails. That cannot be told from a wrong passphrase, hence WrongPhrase in both
    // rows below.
    ct[3] = ct[3] == 'A' ? 'B' : 'A';
    j["ciphertext"] = ct;
    const std::string tampered = j.dump(2);
    auto w = OJson::parse(good);
    w["schema"] = "X";
    const std::string wrong_schema = w.dump(2);
    const struct {
        const char* name;
        std::string envelope, pass;
        ErrorCode code;
    } cases[] = {
        {"empty passphrase", good, "", ErrorCode::EmptyPhrase},
        {"not json", "{", kPass, ErrorCode::Damaged},
        {"wrong schema", wrong_schema, kPass, ErrorCode::Damaged},
        {"wrong passphrase", good, "twelve chars!", ErrorCode::WrongPhrase},
        {"altered ciphertext", tampered, kPass, ErrorCode::WrongPhrase},
        {"payload not a payload", envelope_by_hand("not json", kPass), kPass, ErrorCode::Damaged},
    };
    for (const auto& c : cases) {
        // Adds the row's name to each failure message, since several rows share the same code.
        SCOPED_TRACE(c.name);
        auto r = open_backup(c.envelope, c.pass);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), PairingError::Kind::Internal);
        EXPECT_EQ(r.error().code(), c.code);
    }
    // "eleven char" has 11 characters with the space, one below the minimum for sealing.
    auto short_pass = seal_backup_v1(identity(), key_of(9), peers(), "eleven char", "t");
    ASSERT_FALSE(short_pass);
    EXPECT_EQ(short_pass.error().code(), ErrorCode::ShortPhrase);
}

TEST(BackupPayloadCheck, RefusesAnythingThatCouldNotServeAsTheIdentity) {
    std::array<std::uint8_t, 32> secret = key_of(9), pub{}, other_pub{};
    // Unlike identity() above, this is a real X25519 pair: the public half is computed from the
    // secret, which the payload check requires.
    crypto_scalarmult_base(pub.data(), secret.data());
    const std::array<std::uint8_t, 32> other = key_of(10);
    crypto_scalarmult_base(other_pub.data(), other.data());
    // The id is the lower-case hex of the static key, which is the relation the check enforces for
    // each peer.
    auto peer = [](std::uint8_t v) {
        return StoredPeer{hex_encode(key_of(v)), "P", "d", base64url_encode(key_of(v)), "a", "b", Trust::Unverified, {}};
    };
    // Builds a new payload on each call, so the damage of one row does not carry over to the next.
    auto payload = [&] {
        return BackupPayload{OwnIdentity{base64url_encode(pub), base64url_encode(secret), "Ada", "laptop", "c"},
                             {peer(2), peer(3)}};
    };
    // The undamaged payload passes, which shows that each refusal below is caused by its row's
    // damage alone.
    EXPECT_TRUE(check_backup_payload(payload()));

    struct Case {
        std::function<void(BackupPayload&)> damage;
        std::string text;
    };
    // Each row breaks one rule. Peers are numbered from 1 in the messages, so peers[1] is reported
    // as "peer 2". "AAAA" is 24 bits and therefore 3 bytes.
    const std::vector<Case> cases = {
        {[](BackupPayload& p) { p.own_identity.public_key = "AAAA"; },
         "backup rejected: own_identity.public is 3 bytes (expected 32)"},
        {[](BackupPayload& p) { p.own_identity.public_key = "A="; }, "backup rejected: own_identity.public base64: "},
        {[](BackupPayload& p) { p.own_identity.secret = ""; }, "backup rejected: own_identity.secret is missing"},
        {[](BackupPayload& p) { p.own_identity.secret = "*"; }, "backup rejected: own_identity.secret base64: "},
        {[](BackupPayload& p) { p.own_identity.secret = base64url_encode(std::vector<std::uint8_t>(31, 9)); },
         "backup rejected: own_identity.secret is 31 bytes (expected 32)"},
        {[&](BackupPayload& p) { p.own_identity.public_key = base64url_encode(other_pub); },
         "backup rejected: own_identity.secret does not belong to own_identity.public"},
        {[](BackupPayload& p) { p.peers[1].static_pk = base64url_encode(std::vector<std::uint8_t>(33, 3)); },
         "backup rejected: peer 2: static_pk is 33 bytes (expected 32)"},
        {[](BackupPayload& p) { p.peers[1].static_pk = "!"; }, "backup rejected: peer 2: static_pk base64: "},
        {[](BackupPayload& p) { p.peers[0].id = hex_encode(key_of(3)); },
         "backup rejected: peer 1: id does not match its static_pk"},
        // Ids are compared byte for byte: upper-case hex is another id.
        {[&](BackupPayload& p) {
             // 0xAB gives an id made of the letters a and b. The id of peer(2) has only digits,
             // and upper-casing it would change nothing.
             p.peers[0] = peer(0xAB);
             for (auto& c : p.peers[0].id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "backup rejected: peer 1: id does not match its static_pk"},
    };
    for (const auto& c : cases) {
        BackupPayload p = payload();
        c.damage(p);
        auto r = check_backup_payload(p);
        ASSERT_FALSE(r) << c.text;
        // Matches the start only, as decoder detail may follow. The error here is a plain string
        // without the "internal bug: " prefix.
        EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
    }
}

// Pins the V1 derivation to its exact bytes. Changing the label or the hash would leave existing
// V1 backups impossible to open with their passphrase.
TEST(BackupKey, IsBlake2bOfLabelAndPassphrase) {
    const std::string material = std::string("YOL-IDENTITY-BACKUP-V1-KDF:") + kPass;
    std::array<std::uint8_t, 32> expected;
    crypto_generichash(expected.data(), 32, reinterpret_cast<const unsigned char*>(material.data()), material.size(),
                       nullptr, 0);
    EXPECT_EQ(derive_backup_key(kPass), expected);
}

}  // namespace

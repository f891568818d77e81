/*
 * Creates a device's own identity, stores it and reads it back, with and without a keystore.
 * ensure_identity fills an empty slot with a new X25519 pair and offers the secret to the
 * keystore; if that takes it, the record's secret stays empty, otherwise the record holds it as
 * base64url. decode_identity goes the other way and turns to the keystore when the record has no
 * secret. An in-memory fake serves the general tests, while those at the end are built for a
 * platform keystore and use the real one.
 */
#include <cstdlib>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/temp_dir.hpp"
#include "yol/base/encoding.hpp"
#include "yol/identity/identity.hpp"
#include "yol/identity/os_keystore.hpp"

namespace {

using namespace yol;
using namespace yol::identity;
using namespace yol::stores;
using yol::test::ScopedEnv;
using yol::test::TempDir;

// Takes every key when `accept` is set and hands it back by `public`.
class FakeKeystore final : public Keystore {
public:
    explicit FakeKeystore(bool accept) : accept_(accept) {}
    bool store_secret(const OwnIdentity& id, const Key32& secret) override {
        // A refusal stores nothing, so a later load for this identity finds no entry.
        if (!accept_) return false;
        // The public key text is the lookup key; storing again under the same one replaces the
        // earlier secret.
        keys_[id.public_key] = secret;
        return true;
    }
    Result<Key32, std::string> load_secret(const OwnIdentity& id) override {
        // Counted before the lookup, so failed loads count as well and zero means the keystore was
        // not asked at all.
        ++loads;
        auto it = keys_.find(id.public_key);
        if (it == keys_.end()) return unexpected(std::string("no such entry"));
        return it->second;
    }
    int loads = 0;
    std::map<std::string, Key32> keys_;

private:
    bool accept_;
};

// Computes the public half with libsodium, as a reference that does not depend on the identity
// code.
Key32 x25519_base(const Key32& secret) {
    Key32 pub;
    EXPECT_EQ(crypto_scalarmult_base(pub.data(), secret.data()), 0);
    return pub;
}

// len counts bytes before encoding: b64(32) gives 43 characters.
std::string b64(std::size_t len, std::uint8_t fill = 7) { return base64url_encode(std::vector<std::uint8_t>(len, fill)); }

TEST(EnsureIdentity, FreshSlotWithoutKeystoreKeepsTheSecretInTheRecord) {
    NoKeystore ks;
    std::optional<OwnIdentity> slot;
    auto kp = ensure_identity(slot, "Ada", "laptop", ks);
    ASSERT_TRUE(kp) << kp.error().text();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->name, "Ada");
    EXPECT_EQ(slot->device, "laptop");
    EXPECT_EQ(slot->public_key, base64url_encode(kp->public_key));
    EXPECT_EQ(slot->secret, base64url_encode(kp->secret_key));
    // 32 bytes are 256 bits; at 6 bits a character without padding that takes 43 characters.
    EXPECT_EQ(slot->public_key.size(), 43u);
    EXPECT_EQ(slot->secret.size(), 43u);
    EXPECT_EQ(kp->public_key, x25519_base(kp->secret_key));
    // regex_match must cover the whole text, so exactly nine fractional digits and a closing Z are
    // required.
    EXPECT_TRUE(std::regex_match(slot->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")))
        << slot->created_at;

    // Two fresh identities never share a key.
    std::optional<OwnIdentity> other;
    auto kp2 = ensure_identity(other, "", "", ks);
    ASSERT_TRUE(kp2);
    EXPECT_NE(kp2->secret_key, kp->secret_key);
}

TEST(EnsureIdentity, KeystoreThatTakesTheKeyLeavesSecretEmptyAndServesItBack) {
    FakeKeystore ks(true);
    std::optional<OwnIdentity> slot;
    auto kp = ensure_identity(slot, "", "", ks);
    ASSERT_TRUE(kp);
    EXPECT_EQ(slot->secret, "");
    // The record has no secret now, so the key can come only from the keystore.
    auto again = decode_identity(*slot, ks);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->secret_key, kp->secret_key);
    EXPECT_EQ(again->public_key, kp->public_key);
}

TEST(EnsureIdentity, ExistingIdentityIsOnlyDecoded) {
    FakeKeystore ks(true);
    std::optional<OwnIdentity> slot;
    auto first = ensure_identity(slot, "A", "one", ks);
    ASSERT_TRUE(first);
    const OwnIdentity before = *slot;
    // Another name and device are passed on purpose: a filled slot must keep its own and ignore
    // these.
    auto second = ensure_identity(slot, "B", "two", ks);
    ASSERT_TRUE(second);
    EXPECT_EQ(*slot, before);
    EXPECT_EQ(second->public_key, first->public_key);
    EXPECT_EQ(second->secret_key, first->secret_key);
}

TEST(EnsureIdentity, DamagedIdentityFailsAndStaysAsItWas) {
    NoKeystore ks;
    // A public key of 31 bytes cannot be decoded. Replacing such a record with a new identity
    // would lose the old key, so the slot must stay unchanged.
    std::optional<OwnIdentity> slot = OwnIdentity{b64(31), b64(32), "n", "d", "t"};
    const OwnIdentity before = *slot;
    auto kp = ensure_identity(slot, "x", "y", ks);
    ASSERT_FALSE(kp);
    EXPECT_EQ(kp.error().text(), "internal bug: own_identity.public wrong length: 31");
    EXPECT_EQ(*slot, before);
}

TEST(DecodeIdentity, ErrorsInCheckOrder) {
    struct Case {
        std::string pub, secret, message;
    };
    const std::string good = b64(32);
    // The public key is checked before the secret: the rows with a bad public key and an empty
    // secret still report the public key. Padding with "=" is refused, and a 64-byte secret is not
    // cut down to 32.
    const std::vector<Case> cases = {
        {good + "=", b64(32), "own_identity.public base64: "},
        {"!!!", "", "own_identity.public base64: "},
        {b64(31), b64(32), "own_identity.public wrong length: 31"},
        {b64(33), "", "own_identity.public wrong length: 33"},
        {good, "", "own_identity has no secret (file empty, keystore also empty)"},
        {good, b64(32) + "=", "own_identity.secret base64: "},
        {good, b64(31), "own_identity.secret wrong length: 31"},
        {good, b64(64), "own_identity.secret wrong length: 64"},
    };
    // Offers no key, so an empty secret ends in the "no secret" error.
    NoKeystore ks;
    for (const auto& c : cases) {
        auto kp = decode_identity(OwnIdentity{c.pub, c.secret, "", "", ""}, ks);
        ASSERT_FALSE(kp) << c.message;
        EXPECT_EQ(kp.error().kind(), PairingError::Kind::Internal);
        const std::string text = kp.error().text();
        // Decoder texts fill the open placeholders; the rest are exact.
        if (c.message.back() == ' ') {
            EXPECT_EQ(text.rfind("internal bug: " + c.message, 0), 0u) << text;
            // Something must follow the prefix, so an empty decoder text would fail here.
            EXPECT_GT(text.size(), ("internal bug: " + c.message).size()) << text;
        } else {
            EXPECT_EQ(text, "internal bug: " + c.message);
        }
    }
}

TEST(DecodeIdentity, FilledSecretIsUsedAsWrittenEvenWithAKeystore) {
    FakeKeystore ks(true);
    Key32 secret;
    secret.fill(0x42);
    Key32 unrelated_pub;
    unrelated_pub.fill(0x01);  // nothing checks that the halves belong together
    auto kp = decode_identity(OwnIdentity{base64url_encode(unrelated_pub), base64url_encode(secret), "", "", ""}, ks);
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->secret_key, secret);
    EXPECT_EQ(kp->public_key, unrelated_pub);
    // A secret in the record takes precedence, so the keystore is not even consulted.
    EXPECT_EQ(ks.loads, 0);
}

TEST(NoKeystore, RefusesEveryLoad) {
    NoKeystore ks;
    auto r = ks.load_secret(OwnIdentity{b64(32), "", "", "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "OS keystore not available on this platform");
}

#ifdef YOL_SECRET_SERVICE
// Without any session bus the Secret Service keystore answers nothing, so the key stays
// in the record and the identity still works.
TEST(SecretServiceKeystore, NoSessionBusFallsBackToTheFile) {
    if (std::getenv("YOL_TEST_SECRET_SERVICE")) GTEST_SKIP() << "a Secret Service is running here";
    // An empty runtime directory holds no bus socket. The bus address and the display are dropped
    // too, as D-Bus clients can find a session through either.
    TempDir runtime;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().string());
    auto ks = make_secret_service_keystore(std::chrono::seconds(3));
    std::optional<OwnIdentity> slot;
    auto kp = ensure_identity(slot, "", "", *ks);
    ASSERT_TRUE(kp) << kp.error().text();
    EXPECT_EQ(slot->secret, base64url_encode(kp->secret_key));
    EXPECT_FALSE(ks->load_secret(OwnIdentity{slot->public_key, "", "", "", ""}));
}

// Runs only inside a private session with a throw-away gnome-keyring (see
// tests/cpp/pairing/with_keyring.sh and its ctest entry).
TEST(SecretServiceKeystore, RunningServiceHoldsTheKey) {
    // The reverse of the condition in the test above, so one environment runs one of the two and
    // skips the other.
    if (!std::getenv("YOL_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs a throw-away Secret Service";
    auto ks = make_secret_service_keystore(std::chrono::seconds(10));
    std::optional<OwnIdentity> slot;
    auto kp = ensure_identity(slot, "", "", *ks);
    ASSERT_TRUE(kp) << kp.error().text();
    EXPECT_EQ(slot->secret, "");

    // A second instance has no in-memory copy: the key comes from the service.
    auto fresh = make_secret_service_keystore(std::chrono::seconds(10));
    auto loaded = decode_identity(*slot, *fresh);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->secret_key, kp->secret_key);

    // An identity the service does not know.
    Key32 other;
    other.fill(3);
    auto unknown = decode_identity(OwnIdentity{base64url_encode(other), "", "", "", ""}, *fresh);
    ASSERT_FALSE(unknown);
    // The keystore's failure is folded into this general text, so callers see the same message
    // whether the entry is absent or there is no keystore.
    EXPECT_EQ(unknown.error().text(), "internal bug: own_identity has no secret (file empty, keystore also empty)");
}
#endif

#ifdef _WIN32
// The Credential Manager takes the key, so the record keeps none; another instance finds it.
TEST(CredentialManagerKeystore, HoldsTheKey) {
    auto ks = make_os_keystore();
    std::optional<OwnIdentity> slot;
    auto kp = ensure_identity(slot, "", "", *ks);
    ASSERT_TRUE(kp) << kp.error().text();
    EXPECT_EQ(slot->secret, "");

    // Uses a second instance, so the key must come from the Credential Manager and not from memory
    // held by the first. The temporary lives until the end of this statement.
    auto loaded = decode_identity(*slot, *make_credential_manager_keystore());
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->secret_key, kp->secret_key);

    Key32 other;
    // A random public key will not match an entry already in the user's real store, which a fixed
    // value might do after earlier runs.
    randombytes_buf(other.data(), other.size());
    auto unknown = decode_identity(OwnIdentity{base64url_encode(other), "", "", "", ""}, *ks);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "internal bug: own_identity has no secret (file empty, keystore also empty)");
}
#endif

}  // namespace

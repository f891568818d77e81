// The pair key and the sealed relay payload, checked against values computed here from
// libsodium's primitives and RFC 7748's X25519 vector, not through the code under test.
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yol/base/encoding.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/identity/pair_key.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns 64 hex digits into a 32-byte key. hex_decode_into answers with something that tests false
// on success, hence EXPECT_FALSE. The two constant pairs call this during static initialisation,
// before a test body runs.
yol::Key32 key_of(std::string_view hex) {
    // Zeroed first, because EXPECT only records a failed decode and the key is returned all the
    // same.
    yol::Key32 k{};
    EXPECT_FALSE(yol::hex_decode_into(hex, k));
    return k;
}

// Takes both halves as given and does not derive the public key from the secret, so a new pair
// must be copied in whole.
yol::KeyPair pair_of(std::string_view secret_hex, std::string_view public_hex) {
    yol::KeyPair kp;
    kp.secret_key = key_of(secret_hex);
    kp.public_key = key_of(public_hex);
    return kp;
}

// RFC 7748, 6.1.
const yol::KeyPair kAlice = pair_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                                    "85246a0b99c34da2b6b585877100b65115e365d9c514649fc1ad2a7dc19a9c0b");
const yol::KeyPair kBob = pair_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                                  "de984d9bffbc3688e13f943d2feb4fe154474fb68a278d97b211313d53a00ac5");
// The X25519 result on which both pairs agree, kept as a constant so that the expected value needs
// no scalar multiplication here.
const std::string kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// BLAKE2b-256 of the label, the shared secret and Alice's key then Bob's (0x85 < 0xde).
std::array<std::uint8_t, 32> expected_pair_key() {
    Bytes input(std::string_view("yol pair key v1").begin(), std::string_view("yol pair key v1").end());
    const auto shared = yol::hex_decode(kShared).value();
    // After the label come 32 + 32 + 32 = 96 bytes. Sorting the public keys, not putting one's own
    // first, is what lets both devices hash the same input.
    input.insert(input.end(), shared.begin(), shared.end());
    input.insert(input.end(), kAlice.public_key.begin(), kAlice.public_key.end());
    input.insert(input.end(), kBob.public_key.begin(), kBob.public_key.end());
    std::array<std::uint8_t, 32> out{};
    // No key is passed, so this is the plain hash. The digest length is itself an input to
    // BLAKE2b: 32 bytes cut from a longer digest would not match.
    crypto_generichash(out.data(), out.size(), input.data(), input.size(), nullptr, 0);
    return out;
}

TEST(PairKey, BothSidesDeriveTheKnownAnswer) {
    // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so both 0
    // and 1 pass. It has to come before the random key pair below.
    ASSERT_EQ(sodium_init() >= 0, true);
    const auto from_alice = yol::identity::derive_pair_key(kAlice, kBob.public_key);
    const auto from_bob = yol::identity::derive_pair_key(kBob, kAlice.public_key);
    // Stops the test here, since the next lines dereference both results.
    ASSERT_TRUE(from_alice && from_bob);
    EXPECT_EQ(from_alice->bytes(), expected_pair_key());
    EXPECT_EQ(from_bob->bytes(), expected_pair_key());
    // A third device shares another key with Bob.
    yol::KeyPair carol;
    crypto_box_keypair(carol.public_key.data(), carol.secret_key.data());
    EXPECT_NE(yol::identity::derive_pair_key(carol, kBob.public_key)->bytes(), expected_pair_key());
}

// With an all-zero shared secret, the pair key would be a hash of nothing but a label and two
// public keys, which is no secret at all. derive_pair_key must therefore return an empty result
// for these peers.
TEST(PairKey, LowOrderPeerKeysGiveNone) {
    // Points of small order: every secret maps them to the all-zero shared secret.
    for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"})
        EXPECT_FALSE(yol::identity::derive_pair_key(kAlice, key_of(low))) << low;
}

// Builds the sealed bytes by hand, compares them with the sealer's output, then opens them as Bob
// and tries altered copies.
TEST(SealedPayload, ExactBytesAndWhatOpensThem) {
    namespace d = yol::delivery;
    const auto key = yol::identity::derive_pair_key(kAlice, kBob.public_key).value();
    const std::string payload = R"({"msg_id":"m","text":"x","timestamp":1,"type":"chat-v1"})";
    const Bytes plain(payload.begin(), payload.end());
    std::array<std::uint8_t, 24> nonce{};
    // Gives 0xA0 up to 0xB7, all different, so a reordered or shifted nonce would show in the
    // comparison.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);

    // "YSP1" || nonce || XChaCha20-Poly1305-IETF with AD = label || sender || recipient.
    Bytes ad(std::string_view("yol sealed relay payload v1").begin(), std::string_view("yol sealed relay payload v1").end());
    // Sender first, then recipient, with no sorting as in the pair key. That makes the associated
    // data depend on the direction.
    ad.insert(ad.end(), kAlice.public_key.begin(), kAlice.public_key.end());
    ad.insert(ad.end(), kBob.public_key.begin(), kBob.public_key.end());
    Bytes box(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long box_len = 0;
    const auto k = expected_pair_key();
    crypto_aead_xchacha20poly1305_ietf_encrypt(box.data(), &box_len, plain.data(), plain.size(), ad.data(), ad.size(),
                                               nullptr, nonce.data(), k.data());
    // Layout: magic at 0 to 3, nonce at 4 to 27, ciphertext from 28, tag in the last 16 bytes. The
    // overhead is 4 + 24 + 16 = 44.
    Bytes expected = {'Y', 'S', 'P', '1'};
    expected.insert(expected.end(), nonce.begin(), nonce.end());
    expected.insert(expected.end(), box.begin(), box.begin() + static_cast<std::ptrdiff_t>(box_len));

    const Bytes sealed = d::seal_payload_with_nonce(key, kAlice.public_key, kBob.public_key, plain, nonce);
    // Compared as hex so that a mismatch prints readably.
    EXPECT_EQ(yol::hex_encode(sealed), yol::hex_encode(expected));
    EXPECT_EQ(sealed.size(), plain.size() + d::kSealedOverhead);

    // Bob derives the same key as Alice, so it cannot tell the two directions apart; only the
    // associated data does, which the swapped call below relies on.
    const auto bob_key = yol::identity::derive_pair_key(kBob, kAlice.public_key).value();
    EXPECT_EQ(d::open_payload(bob_key, kAlice.public_key, kBob.public_key, sealed), plain);
    // The other direction, a flipped bit anywhere, a cut-off tag or another magic do not open.
    EXPECT_FALSE(d::open_payload(bob_key, kBob.public_key, kAlice.public_key, sealed));
    // Offset 5 lies in the nonce, 30 in the ciphertext and the last byte in the tag.
    for (const std::size_t at : {std::size_t{5}, std::size_t{30}, sealed.size() - 1}) {
        Bytes spoilt = sealed;
        spoilt[at] ^= 0x01;
        EXPECT_FALSE(d::open_payload(bob_key, kAlice.public_key, kBob.public_key, spoilt)) << at;
    }
    EXPECT_FALSE(d::open_payload(bob_key, kAlice.public_key, kBob.public_key, Bytes(sealed.begin(), sealed.end() - 1)));
    Bytes other_magic = sealed;
    // Makes the magic "YSP2" and leaves the rest intact.
    other_magic[3] = '2';
    EXPECT_FALSE(d::open_payload(bob_key, kAlice.public_key, kBob.public_key, other_magic));
    // One byte less than magic, nonce and tag need together, even around an empty payload.
    EXPECT_FALSE(d::looks_sealed(Bytes(d::kSealedOverhead - 1, 'Y')));
    // A fresh nonce every time.
    EXPECT_NE(d::seal_payload(key, kAlice.public_key, kBob.public_key, plain),
              d::seal_payload(key, kAlice.public_key, kBob.public_key, plain));
}

}  // namespace

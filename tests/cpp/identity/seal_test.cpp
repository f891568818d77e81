/*
 * Seals texts under a phrase, opens them again and pins the JSON form, the error texts and the
 * error codes. Round trips go through seal_vault and unseal_vault, while one sealed text and one
 * key are built straight from libsodium, so that a mistake shared by both directions would still
 * show. Failing inputs mostly pass through a helper that reduces a result to its error text, which
 * lets them sit in tables. The order of checks inside unseal_vault is part of what is tested:
 * several inputs are wrong in two ways and must report the earlier one.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "yol/base/encoding.hpp"
#include "yol/identity/seal.hpp"

namespace {

using namespace yol;
using namespace yol::identity;
using Json = nlohmann::json;

// Gives the error text of a failed opening. If the text opens after all, the marker returned
// matches no expected error, so the caller's comparison fails and shows why.
std::string unseal_error(const std::string& sealed, const std::string& phrase = "phrase") {
    auto r = unseal_vault(sealed, phrase);
    if (r) return "<unsealed>";
    EXPECT_EQ(r.error().kind(), PairingError::Kind::Internal);
    return r.error().text();
}

// Base64url of the given number of identical bytes. Only the decoded length matters to the cases
// that use it.
std::string b64(std::size_t len) { return base64url_encode(std::vector<std::uint8_t>(len, 9)); }

// A sealed text built without the code under test: key = BLAKE2b-256(label || phrase).
std::string seal_by_hand(const std::string& inner, const std::string& phrase, std::vector<std::uint8_t> nonce) {
    // The phrase follows the label's colon directly, with no terminator or length.
    const std::string material = "YOL-SEAL-V1-KEY-DERIVATION:" + phrase;
    unsigned char key[32];
    crypto_generichash(key, 32, reinterpret_cast<const unsigned char*>(material.data()), material.size(), nullptr, 0);
    // The cipher keeps the length of the text and adds a 16-byte tag, so this size is exact and
    // clen need not be used to trim it.
    std::vector<std::uint8_t> ct(inner.size() + 16);
    unsigned long long clen = 0;
    // The schema name doubles as associated data, so the tag only verifies when the reader
    // supplies the same name.
    const std::string ad = "YOL-SEAL-V1";
    // Reads 24 bytes from the nonce whatever the vector's size, so callers must pass one of that
    // length.
    crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &clen, reinterpret_cast<const unsigned char*>(inner.data()),
                                               inner.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                               ad.size(), nullptr, nonce.data(), key);
    // Another member order and an extra member: readers look members up by name.
    return Json{{"schema", "YOL-SEAL-V1"}, {"nonce", base64url_encode(nonce)}, {"ciphertext", base64url_encode(ct)},
                {"extra", 1}}
        .dump(2);
}

// The inner text is not interpreted: JSON, plain words, multi-byte characters and the empty string
// must all come back unchanged. For the empty one the ciphertext is just the 16-byte tag.
TEST(Seal, RoundTripsAnyText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"schema":"KAL-MORP-TZ-VAULT-V2","x":1})", "correct horse"},
        {"", "p"},
        {"not json at all", " "},  // a single space is a phrase
        {"grüße ✓ 🔒\nline two", "phrâse ✓"},
        {std::string(100000, 'v'), "long"},
    };
    for (const auto& [inner, phrase] : cases) {
        auto sealed = seal_vault(inner, phrase);
        ASSERT_TRUE(sealed) << sealed.error().text();
        auto back = unseal_vault(*sealed, phrase);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, inner);
        EXPECT_TRUE(is_sealed(*sealed));
    }
}

TEST(Seal, WrittenFormAndFreshNonce) {
    auto a = seal_vault("same", "phrase");
    auto b = seal_vault("same", "phrase");
    ASSERT_TRUE(a && b);
    // Same text and same phrase, so the difference has to come from the nonce.
    EXPECT_NE(*a, *b);
    for (const std::string& s : {*a, *b}) {
        // Calling rfind with position 0 looks only at the start, which makes it a prefix test.
        EXPECT_EQ(s.rfind(R"({"ciphertext":")", 0), 0u) << s;
        // Begins with the quote that closes the nonce value. Together with the prefix this fixes
        // the member order as ciphertext, nonce, schema.
        const std::string tail = R"(","schema":"YOL-SEAL-V1"})";
        // Were the text shorter than the tail, the subtraction would wrap round and compare would
        // throw out_of_range.
        EXPECT_EQ(s.compare(s.size() - tail.size(), tail.size(), tail), 0) << s;
        EXPECT_EQ(s.find(' '), std::string::npos);
        auto j = Json::parse(s);
        EXPECT_EQ(j.size(), 3u);
        const std::string nonce = j["nonce"];
        // 24 bytes / 3 * 4 = 32 characters, with no remainder to pad.
        EXPECT_EQ(nonce.size(), 32u);
        EXPECT_EQ(nonce.find('='), std::string::npos);
        // 4 plain bytes + 16 tag bytes.
        EXPECT_EQ(base64url_decode(j["ciphertext"].get<std::string>())->size(), 20u);
        EXPECT_EQ(*unseal_vault(s, "phrase"), "same");
    }
}

// A round trip would also pass if sealing and opening agreed on a wrong key or label. This text
// comes from elsewhere, so unseal_vault has to match the format itself.
TEST(Seal, OpensATextSealedByHand) {
    std::vector<std::uint8_t> nonce(24);
    randombytes_buf(nonce.data(), nonce.size());
    auto r = unseal_vault(seal_by_hand("inner ✓", "my phrase", nonce), "my phrase");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "inner ✓");
}

TEST(Seal, EmptyPhraseRefusedBothWays) {
    auto s = seal_vault("x", "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "internal bug: seal phrase must not be empty");
    // The sealed text is a good one, so the refusal can only be due to the phrase.
    EXPECT_EQ(unseal_error(*seal_vault("x", "p"), ""), "internal bug: seal phrase must not be empty");
    // Checked before anything is parsed.
    EXPECT_EQ(unseal_error("not json", ""), "internal bug: seal phrase must not be empty");
}

// The order pinned here is parse, schema, nonce present, ciphertext present, nonce decoding,
// ciphertext decoding, nonce length, decryption. The case with a 23-byte nonce and "*" as
// ciphertext shows one step: it reports the ciphertext's base64, so both members are decoded
// before the length is looked at.
TEST(Unseal, ErrorsInCheckOrder) {
    // 40 bytes leave room for a tag, and 23 is one short of a nonce. A ciphertext of 15 bytes,
    // used further down, is one short of the tag and must give the ordinary decryption error.
    const std::string n24 = b64(24), n23 = b64(23), ct = b64(40);
    // Taking a Json by value lets the cases be written as braced pairs.
    auto doc = [](Json j) { return j.dump(); };
    struct Case {
        std::string sealed, text;
        bool prefix_only = false;  // the reader's or decoder's text follows
    };
    const std::vector<Case> cases = {
        {"", "internal bug: sealed json parse: ", true},
        {"{\"schema\":", "internal bug: sealed json parse: ", true},
        {doc({{"schema", "YOL-SEAL-V1"}}) + " x", "internal bug: sealed json parse: ", true},
        {"[]", "internal bug: missing schema in sealed json"},
        {"\"YOL-SEAL-V1\"", "internal bug: missing schema in sealed json"},
        {doc({{"nonce", n24}, {"ciphertext", ct}}), "internal bug: missing schema in sealed json"},
        {doc({{"schema", 1}, {"nonce", n24}, {"ciphertext", ct}}), "internal bug: missing schema in sealed json"},
        {doc({{"schema", "YOL-SEAL-V2"}}), "internal bug: unsupported seal schema: YOL-SEAL-V2"},
        {doc({{"schema", "YOL-SEAL-V1"}, {"ciphertext", ct}}), "internal bug: missing nonce in sealed json"},
        {doc({{"schema", "YOL-SEAL-V1"}, {"nonce", 5}, {"ciphertext", ct}}), "internal bug: missing nonce in sealed json"},
        {doc({{"schema", "YOL-SEAL-V1"}, {"nonce", n24}}), "internal bug: missing ciphertext in sealed json"},
        {doc({{"schema", "YOL-SEAL-V1"}, {"nonce", n24}, {"ciphertext", nullptr}}),
         "internal bug: missing ciphertext in sealed json"},
        {doc({{"schema", "YOL-SEAL-V1"}, {"nonce", n24 + "="}, {"ciphertext", ct}}), "internal bug: nonce b64: ", true},
        {doc({{"schema", "YOL-SEAL-V1"}, {"nonce", n23}, {"ciphertext", "*"}}), "internal bug: ciphertext b64: ", true},
        {doc({{"schema", "YOL-SEAL-V1"}, {"nonce", n23}, {"ciphertext", ct}}),
         "internal bug: seal nonce wrong length: 23"},
        {doc({{"schema", "YOL-SEAL-V1"}, {"nonce", n24}, {"ciphertext", b64(15)}}),
         "internal bug: seal decrypt failed: wrong phrase or tampered"},
        {doc({{"schema", "YOL-SEAL-V1"}, {"nonce", n24}, {"ciphertext", ""}}),
         "internal bug: seal decrypt failed: wrong phrase or tampered"},
    };
    for (const auto& c : cases) {
        const std::string got = unseal_error(c.sealed);
        if (c.prefix_only) {
            EXPECT_EQ(got.rfind(c.text, 0), 0u) << c.sealed << " -> " << got;
            // The prefix alone is not enough: some detail must follow it.
            EXPECT_GT(got.size(), c.text.size()) << c.sealed;
        } else {
            EXPECT_EQ(got, c.text) << c.sealed;
        }
    }
}

// The tag check cannot tell a wrong key from changed bytes, so the message names both causes and
// must be identical for all of them.
TEST(Unseal, WrongPhraseAndTamperingLookTheSame) {
    const std::string sealed = *seal_vault("secret vault", "right phrase");
    const std::string refused = "internal bug: seal decrypt failed: wrong phrase or tampered";
    EXPECT_EQ(unseal_error(sealed, "wrong phrase"), refused);
    // A trailing space counts, so phrases are not trimmed.
    EXPECT_EQ(unseal_error(sealed, "right phrase "), refused);

    auto j = Json::parse(sealed);
    std::string ct = j["ciphertext"];
    // The first character carries the top six bits of the first byte. 'A' stands for 0 and 'B' for
    // 1, so swapping them is certain to change that byte.
    ct[0] = ct[0] == 'A' ? 'B' : 'A';  // still decodes, different bytes
    j["ciphertext"] = ct;
    EXPECT_EQ(unseal_error(j.dump(), "right phrase"), refused);

    // Parsed afresh, so that here the ciphertext is intact and only the nonce differs.
    auto k = Json::parse(sealed);
    std::string nonce = k["nonce"];
    nonce[0] = nonce[0] == 'A' ? 'B' : 'A';
    k["nonce"] = nonce;
    EXPECT_EQ(unseal_error(k.dump(), "right phrase"), refused);
}

// The text stays "internal bug: ..."; the code says which failure it was.
TEST(Unseal, FailuresCarryTheirCode) {
    const std::string sealed = *seal_vault("secret vault", "right phrase");
    auto j = Json::parse(sealed);
    std::string ct = j["ciphertext"];
    ct[0] = ct[0] == 'A' ? 'B' : 'A';
    j["ciphertext"] = ct;
    // Altered ciphertext counts as WrongPhrase, because decryption fails in the same way. Damaged
    // covers text that cannot be read as a sealed document, and also the last case, where the
    // phrase is right and decryption succeeds but the plaintext is not UTF-8.
    const struct {
        const char* name;
        std::string sealed, phrase;
        ErrorCode code;
    } cases[] = {
        {"empty phrase", sealed, "", ErrorCode::EmptyPhrase},
        {"wrong phrase", sealed, "wrong phrase", ErrorCode::WrongPhrase},
        {"altered ciphertext", j.dump(), "right phrase", ErrorCode::WrongPhrase},
        {"not json", "{", "right phrase", ErrorCode::Damaged},
        {"no nonce", Json{{"schema", "YOL-SEAL-V1"}, {"ciphertext", ct}}.dump(), "right phrase", ErrorCode::Damaged},
        {"not UTF-8", *seal_vault(std::string("ok\xff", 3), "p"), "p", ErrorCode::Damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = unseal_vault(c.sealed, c.phrase);
        ASSERT_FALSE(r);
        // The kind is the same for all the cases, so callers have to branch on the code.
        EXPECT_EQ(r.error().kind(), PairingError::Kind::Internal);
        EXPECT_EQ(r.error().code(), c.code);
    }
}

// Sealing accepts these bytes; the check comes only on opening, after decryption. 0xff and 0xfe
// never occur in UTF-8.
TEST(Unseal, PlaintextMustBeUtf8) {
    auto sealed = seal_vault(std::string("ok\xff\xfe", 4), "p");
    ASSERT_TRUE(sealed);
    const std::string got = unseal_error(*sealed, "p");
    EXPECT_EQ(got.rfind("internal bug: sealed plaintext not UTF-8: ", 0), 0u) << got;
}

// Only the schema member decides: a nonce of 7 still gives true, so true does not mean the text
// will open. The whole input must parse, which is why trailing text gives false, and the tag is
// matched with its case.
TEST(IsSealed, OnlyObjectsWithTheSealTag) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"schema":"YOL-SEAL-V1"})", true},
        {R"({"schema":"YOL-SEAL-V1","nonce":7})", true},
        {R"(  {"x":[1,2],"schema":"YOL-SEAL-V1"}  )", true},
        {R"({"schema":"KAL-MORP-TZ-VAULT-V2","ciphertext":"x"})", false},
        {R"({"schema":"yol-seal-v1"})", false},
        {R"({"schema":1})", false},
        {R"({})", false},
        {"[]", false},
        {R"("YOL-SEAL-V1")", false},
        {"", false},
        {"not json", false},
        {R"({"schema":"YOL-SEAL-V1"} trailing)", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_sealed(text), expected) << text;
}

// Pins the derivation on its own. A change to the label or hash would leave texts that are already
// sealed impossible to open.
TEST(SealKey, IsBlake2bOfLabelAndPhrase) {
    const std::string material = std::string("YOL-SEAL-V1-KEY-DERIVATION:") + "pass ✓";
    std::array<std::uint8_t, 32> expected;
    crypto_generichash(expected.data(), 32, reinterpret_cast<const unsigned char*>(material.data()), material.size(),
                       nullptr, 0);
    EXPECT_EQ(derive_seal_key("pass ✓"), expected);
    EXPECT_NE(derive_seal_key("pass"), expected);
}

}  // namespace

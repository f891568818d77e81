// derive_key against keys the page's own library (libsodium-wrappers-sumo 0.8.4 under node)
// derived for the same inputs: whichever side derives, the vault envelope gets the same key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_fixture.hpp"
#include "yol/base/encoding.hpp"

namespace {

using nlohmann::ordered_json;
using yol::test::AppHarness;
using yol::test::show;

// The loop variable is unsigned because char may be signed: 0xc3 would then turn into -61 instead
// of 195, and the command takes integers from 0 to 255 only.
std::vector<int> utf8_bytes(const std::string& s) {
    std::vector<int> out;
    for (unsigned char c : s) out.push_back(c);
    return out;
}

// Sixteen different bytes, 3, 10, 17 and so on up to 15 * 7 + 3 = 108, so a salt that was
// reordered or cut would give another key.
std::vector<int> salt() {
    std::vector<int> out;
    for (int i = 0; i < 16; ++i) out.push_back(i * 7 + 3);
    return out;
}

// Writes two digits per byte, so 4 becomes "04". Values must be at most 255, as a larger one would
// index past the end of digits.
std::string hex_of(const ordered_json& bytes) {
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (const auto& b : bytes) {
        const unsigned v = b.get<unsigned>();
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// Leaves out length, so the command uses its default; tests that need another length, or a broken
// argument, change the returned object.
ordered_json request(const std::string& phrase, unsigned long long ops, unsigned long long mem) {
    return {{"passphrase", utf8_bytes(phrase)}, {"salt", salt()}, {"opslimit", ops}, {"memlimit", mem}};
}

TEST(DeriveKey, MatchesThePageLibraryAtEveryPresetAndPhraseKind) {
    const std::string staple = "correct horse battery staple";
    // The memory sizes are in bytes: 32, 96 and 128 MiB, and 8 MiB for the smallest one accepted.
    // The non-ASCII phrase is split before "e" because a hex escape takes in every hex digit that
    // follows it, so \x9f and e would be read as one escape.
    struct Case {
        const char* name;
        std::string phrase;
        unsigned long long ops, mem;
        const char* key_hex;
    } cases[] = {
        {"quick", staple, 1, 33554432, "048c2ccb6cbf31d7c464c38e9f18ab602a28725236a70d66d0b89d52efdb3a15"},
        {"strong", staple, 4, 100663296, "2d244fd44c515af0f49e445a3e659de223a4866e4273685c7f439e90f8fb86dd"},
        {"vault", staple, 6, 134217728, "f2bc160837573c1ac67c6817c6de742770a9c08f4ede6f04a4f46280faf71af3"},
        {"non-ASCII", "Gr\xc3\xbc\xc3\x9f" "e, \xe4\xb8\x96\xe7\x95\x8c \xe2\x80\x94 \xf0\x9f\x94\x90 f\xc3\xbcnf", 1,
         33554432, "b279f0c6ef32e2452216fa4b33cde541b39a53d2525a7029df76b50c66fb18f1"},
        {"empty", "", 1, 33554432, "d1442be08663b17b736b02b06a8969993a088a8803e8ba1dd224c3617fa50e12"},
        {"smallest memory", "x", 1, 8388608, "4e389d4bc5be083eb2c095cda7526e50818396a87985344cd85fb8d08f9c87c8"},
    };
    AppHarness h;
    for (const auto& c : cases) {
        auto r = h.run("derive_key", request(c.phrase, c.ops, c.mem));
        ASSERT_TRUE(r.ok) << c.name << ": " << show(r);
        // The expected strings have 64 digits, so this also fixes the default key length at 32
        // bytes.
        EXPECT_EQ(hex_of(r.value), c.key_hex) << c.name;
    }
    auto args = request("x", 1, 8388608);
    // Same inputs as the "smallest memory" case but for the length. The result differs from its
    // first byte on, so a long key is not a short one with more bytes added, and a short key
    // cannot be got by cutting a long one.
    args["length"] = 64;
    auto r = h.run("derive_key", args);
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(hex_of(r.value),
              "f0282167819e356a19441c139ffc844287af4061480f265c7e2dcc27b9715e0f"
              "262bd9d8891e100a529272a17de04c6ff6c17bb8bb8aea951774015983f8e92c");
}

TEST(DeriveKey, RefusesParametersNoVaultCanNameWithoutQuotingThePhrase) {
    const std::string phrase = "hunter2 secret words";
    // The cases lie just outside the limits where they can: 0 and 11 passes for 1-10, a 15-byte
    // salt, a 65-byte key. The memory cases are 4 GiB and 1 MiB; the first needs the ull suffix,
    // since 4 << 30 does not fit an int. The lambdas start from a valid request and break one
    // argument each, so the error can have no other cause.
    struct Case {
        const char* name;
        ordered_json args;
        std::string error;
    } cases[] = {
        {"memory too large", request(phrase, 1, 4ull << 30), "memlimit out of range (8-256 MiB)"},
        {"memory too small", request(phrase, 1, 1 << 20), "memlimit out of range (8-256 MiB)"},
        {"no passes", request(phrase, 0, 33554432), "opslimit out of range (1-10)"},
        {"too many passes", request(phrase, 11, 33554432), "opslimit out of range (1-10)"},
        {"short salt", [&] { auto a = request(phrase, 1, 33554432); a["salt"] = std::vector<int>(15, 1); return a; }(),
         "salt must be 16 bytes"},
        {"key too long", [&] { auto a = request(phrase, 1, 33554432); a["length"] = 65; return a; }(),
         "key length out of range (16-64 bytes)"},
        {"phrase as text", [&] { auto a = request(phrase, 1, 33554432); a["passphrase"] = phrase; return a; }(),
         "invalid args `passphrase` for command `derive_key`: expected an array of integers 0-255"},
        {"no phrase", [&] { auto a = request(phrase, 1, 33554432); a.erase("passphrase"); return a; }(),
         "command derive_key missing required key passphrase"},
    };
    AppHarness h;
    for (const auto& c : cases) {
        auto r = h.run("derive_key", c.args);
        ASSERT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        // Matters most for "phrase as text", where the rejected value is the passphrase itself:
        // the error names the argument and must not repeat its content. Checked apart from the
        // exact text, so it still holds if the wording in the table changes.
        EXPECT_EQ(r.error.find("hunter2"), std::string::npos) << c.name;
    }
}

}  // namespace

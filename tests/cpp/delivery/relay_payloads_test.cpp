/*
 * Checks the JSON texts that travel in relay envelopes from both ends: what the builders write is
 * compared with fixed text or size limits, and classify_payload has to read it back as the same
 * data. Vaults and receipts too big for one envelope become several payloads, which the tests join
 * in order and compare with the input. Hand-written texts cover the reader alone, where a
 * malformed record comes back as Junk instead of an error. Relay lists and unpair notices count
 * only when the caller says they came sealed. No relay process or network takes part.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "yol/delivery/relay_payloads.hpp"
#include "yol/base/encoding.hpp"
#include "yol/stores/inbox_store.hpp"

namespace {

using namespace yol::delivery;
using Json = nlohmann::ordered_json;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
// The payload texts name no sender, so classify_payload is given one beside the bytes: 64 hex
// digits, the length of a 32-byte key.
const std::string kSender(64, 'a');

TEST(VaultPayloads, AVaultThatFitsKeepsTheSingleRecordExactly) {
    const auto out = vault_payloads("v.vault.json", std::nullopt, 1700000000000, bytes_of("{}"), "t");
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 1u);
    // The whole text is compared, so key order and spacing are part of the format. A missing note
    // is written as null instead of being left out, and the two bytes of {} become e30, base64url
    // without the padding sign.
    EXPECT_EQ((*out)[0], R"({"filename":"v.vault.json","note":null,"timestamp":1700000000000,"type":"vault-transfer","vault_bytes_b64":"e30"})");
}

TEST(VaultPayloads, ALargeVaultTravelsInPiecesThatEachFitOneEnvelopeAndJoinBack) {
    // Just above and far above what one envelope holds, and a size that is not a multiple of 3.
    for (const std::size_t size : {49'100u, 60'000u, 350'001u}) {
        std::string vault;
        // A repeating run of the 90 printable characters from '!' to 'z', so pieces that are
        // swapped or cut short show up when the joined text is compared.
        for (std::size_t i = 0; i < size; ++i) vault += static_cast<char>('!' + i % 90);
        const auto out = vault_payloads("big.vault.json", std::string("n"), 42, bytes_of(vault), "0123abcd");
        ASSERT_TRUE(out) << out.error();
        ASSERT_GT(out->size(), 1u) << size;

        std::string joined;
        for (std::size_t i = 0; i < out->size(); ++i) {
            const std::string& p = (*out)[i];
            EXPECT_LE(p.size(), kMaxSingleEnvelope);
            const Json j = Json::parse(p);
            EXPECT_EQ(j["type"], "vault-transfer-part-v1");
            // Readers of the single form (and the chat poll) see another type and leave it.
            EXPECT_FALSE(j.contains("vault_bytes_b64"));
            // kind has to stay a named variable, because get_if returns a pointer into it.
            const auto kind = classify_payload(bytes_of(p), kSender);
            const auto* piece = std::get_if<VaultPiece>(&kind);
            ASSERT_NE(piece, nullptr);
            // Indexes start at 0 and follow the order of the returned payloads, so appending in
            // loop order rebuilds the vault. total_bytes is the size of the whole decoded vault,
            // not of this piece, and the filename and note are repeated in every piece.
            EXPECT_EQ(piece->part.index, i);
            EXPECT_EQ(piece->part.count, out->size());
            EXPECT_EQ(piece->part.total_bytes, size);
            EXPECT_EQ(piece->meta.filename, "big.vault.json");
            EXPECT_EQ(piece->meta.note, "n");
            joined.append(piece->part.data.begin(), piece->part.data.end());
        }
        EXPECT_EQ(joined, vault);
    }
}

TEST(VaultPayloads, RefusesWhatCannotTravel) {
    // One byte over the limit, the smallest size that has to be refused; the message gives both
    // numbers.
    const std::vector<std::uint8_t> huge(yol::stores::kMaxSplitVaultBytes + 1, 'x');
    EXPECT_EQ(vault_payloads("f", std::nullopt, 1, huge, "t").error(),
              "vault too large: 8388609 bytes (max 8388608)");
    // This vault is small enough to be split, but each piece repeats the filename, and 62,000
    // characters of it leave too little room for data in an envelope.
    const std::vector<std::uint8_t> big(100'000, 'x');
    EXPECT_EQ(vault_payloads(std::string(62'000, 'f'), std::nullopt, 1, big, "t").error(),
              "filename and note too long to split the vault");
}

TEST(VaultPayloads, ClassifiesWhatTheMailboxHolds) {
    // The kinds follow the order of the variant's alternatives, so a change to that order means
    // renumbering this table. A receipt may leave out its lists, but a string in place of one
    // makes it junk. A piece's index runs from 0 to count - 1, so index 2 of 2 is refused; a count
    // of 999 is refused even with index 0.
    const struct {
        const char* content;
        std::size_t kind;  // variant index: 0 whole, 1 piece, 2 chat, 3 receipt, 4 junk
    } cases[] = {
        {R"({"filename":"f","note":null,"timestamp":1,"type":"vault-transfer","vault_bytes_b64":"e30"})", 0},
        {R"({"count":2,"data_b64":"e30","filename":"f","index":1,"note":null,"timestamp":1,"total_bytes":4,"transfer_id":"t","type":"vault-transfer-part-v1"})", 1},
        {R"({"msg_id":"m","text":"x","timestamp":1,"type":"chat-v1"})", 2},
        {"not json", 4},
        {R"([1,2])", 4},
        {R"({"type":"receipt-v9"})", 4},
        {R"({"chats":["m"],"type":"receipt-v1","vaults":[{"filename":"f","size":2,"timestamp":1}]})", 3},
        {R"({"type":"receipt-v1"})", 3},
        {R"({"chats":"m","type":"receipt-v1"})", 4},
        {R"({"filename":"f","type":"vault-transfer","vault_bytes_b64":"e3=="})", 4},  // bad base64url
        {R"({"type":"vault-transfer","vault_bytes_b64":"e30"})", 4},                  // no filename
        {R"({"count":2,"data_b64":"e30","filename":"f","index":2,"total_bytes":4,"transfer_id":"t","type":"vault-transfer-part-v1"})", 4},
        {R"({"count":999,"data_b64":"e30","filename":"f","index":0,"total_bytes":4,"transfer_id":"t","type":"vault-transfer-part-v1"})", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_payload(bytes_of(c.content), kSender).index(), c.kind) << c.content;
}

TEST(Receipts, TravelInEnvelopesThatFitAndReadBackAsSent) {
    // A few entries, and enough that one envelope cannot carry them all (entries that do not
    // read are skipped by the reader, as an older or newer sender may write them).
    for (const std::size_t n : {1u, 3000u}) {
        // The lists get different lengths, so entries that land in the wrong list show up: for
        // 3000 rounds there are 3000 chats, 1500 unreadable, 1000 readable and 3000 vaults. For
        // one round unreadable stays empty.
        Receipt r;
        for (std::size_t i = 0; i < n; ++i) {
            r.chats.push_back("0000018c2f1e4b5a" + std::to_string(i));
            if (i % 2) r.unreadable.push_back("0000018c2f1e4b5b" + std::to_string(i));
            if (i % 3 == 0) r.readable.push_back("0000018c2f1e4b5c" + std::to_string(i));
            // The two quotes in the name each gain a backslash in JSON, so the text is longer than
            // the name. A split that counted plain lengths could go over the envelope limit.
            r.vaults.push_back({"vault-\"" + std::to_string(i) + "\".vault.json", 1000 + i, 1700000000000 + i});
        }
        const auto payloads = receipt_payloads(r);
        // Compares two yes-or-no answers: one entry must not be split and 3000 must be. A result
        // with no payloads at all would pass here for one entry, but the comparison of joined with
        // r would catch it.
        ASSERT_EQ(payloads.size() > 1, n > 1) << n;
        Receipt joined;
        for (const auto& p : payloads) {
            EXPECT_LE(p.size(), kMaxSingleEnvelope);
            const auto kind = classify_payload(bytes_of(p), kSender);
            const auto* got = std::get_if<Receipt>(&kind);
            ASSERT_NE(got, nullptr) << p.substr(0, 80);
            // One payload may carry a part of any list, so the four are appended separately. The
            // comparison at the end also needs the entries in their original order.
            joined.chats.insert(joined.chats.end(), got->chats.begin(), got->chats.end());
            joined.unreadable.insert(joined.unreadable.end(), got->unreadable.begin(), got->unreadable.end());
            joined.readable.insert(joined.readable.end(), got->readable.begin(), got->readable.end());
            joined.vaults.insert(joined.vaults.end(), got->vaults.begin(), got->vaults.end());
        }
        EXPECT_EQ(joined, r) << n;
    }
    // Nothing to report gives no payload at all, so no envelope has to be sent.
    EXPECT_TRUE(receipt_payloads({}).empty());
    // A plain receipt keeps its form; a report of unreadable messages adds one list.
    EXPECT_EQ(receipt_payloads(Receipt{{}, {"m1"}, {}, {}}),
              std::vector<std::string>{R"({"chats":["m1"],"type":"receipt-v1","vaults":[]})"});
    // The braces fill Receipt in the order vaults, chats, unreadable, readable, while the text has
    // its keys in alphabetical order. chats and vaults are written even when empty, the other two
    // only when they have entries.
    EXPECT_EQ(receipt_payloads(Receipt{{}, {}, {"m2"}, {}}),
              std::vector<std::string>{R"({"chats":[],"type":"receipt-v1","unreadable":["m2"],"vaults":[]})"});
    EXPECT_EQ(receipt_payloads(Receipt{{}, {}, {}, {"m3"}}),
              std::vector<std::string>{R"({"chats":[],"readable":["m3"],"type":"receipt-v1","vaults":[]})"});

    const auto kind = classify_payload(
        bytes_of(R"({"chats":["a",7,"b"],"type":"receipt-v1","vaults":[{"filename":"f","size":-1,"timestamp":1},{"filename":"g","size":2,"timestamp":3},[]]})"),
        kSender);
    const auto* lenient = std::get_if<Receipt>(&kind);
    ASSERT_NE(lenient, nullptr);
    // The number 7, the vault of size -1 and the empty array are dropped one by one, and the good
    // entries around them stay.
    EXPECT_EQ(*lenient, (Receipt{{{"g", 2, 3}}, {"a", "b"}, {}, {}}));
    // A bad entry costs only itself, but a list that is not an array makes the whole record junk,
    // even when the other lists read well.
    for (const char* spoilt : {R"({"chats":[],"type":"receipt-v1","unreadable":"m2"})",
                               R"({"chats":[],"readable":{"m":1},"type":"receipt-v1"})"})
        EXPECT_TRUE(std::holds_alternative<Junk>(classify_payload(bytes_of(spoilt), kSender))) << spoilt;
}

TEST(Receipts, ReadersPassOverListsTheyDoNotKnow) {
    // A reader takes only the keys it knows, so a list added later (as "readable" was to the
    // record that had "chats", "unreadable" and "vaults") leaves the rest as it reads.
    const auto newer = classify_payload(
        bytes_of(R"({"chats":["c"],"readable":["r"],"seen":["s"],"type":"receipt-v1","unreadable":["u"],"vaults":[]})"), kSender);
    ASSERT_TRUE(std::holds_alternative<Receipt>(newer));
    EXPECT_EQ(std::get<Receipt>(newer), (Receipt{{}, {"c"}, {"u"}, {"r"}}));
    // A record from a sender that knows no "readable" list reads with an empty one.
    const auto older = classify_payload(bytes_of(R"({"chats":["c"],"type":"receipt-v1","unreadable":["u"],"vaults":[]})"), kSender);
    ASSERT_TRUE(std::holds_alternative<Receipt>(older));
    EXPECT_EQ(std::get<Receipt>(older), (Receipt{{}, {"c"}, {"u"}, {}}));
}

}  // namespace

namespace {

// The builders' exact text is checked first, then the same text is classified once as plain and
// once as sealed, so the source alone makes the difference.
TEST(PeerNewsPayloads, CountOnlyWhenTheyCameSealed) {
    const std::string key(64, 'b');
    // The true after the list is reads_sealed, which travels as "sealed" in the text and has to
    // come back with the relays.
    yol::stores::PeerRelays told{{{"r1.example", 7892, key}, {"10.0.0.9", 1, std::string(64, 'c')}}, true};
    const std::string relays = relays_payload(told);
    EXPECT_EQ(relays, R"({"relays":[{"host":"r1.example","port":7892,"public_key_hex":")" + key +
                          R"("},{"host":"10.0.0.9","port":1,"public_key_hex":")" + std::string(64, 'c') +
                          R"("}],"sealed":true,"type":"relays-v1"})");
    const std::string unpair = unpair_payload(5);
    EXPECT_EQ(unpair, R"({"timestamp":5,"type":"unpair-v1"})");

    // Plain, anyone could have written them: junk.
    for (const auto& p : {relays, unpair})
        EXPECT_TRUE(std::holds_alternative<Junk>(classify_payload(bytes_of(p), kSender, PayloadSource::Plain))) << p;
    const auto read = classify_payload(bytes_of(relays), kSender, PayloadSource::Sealed);
    ASSERT_TRUE(std::holds_alternative<RelaysAnnounced>(read));
    EXPECT_EQ(std::get<RelaysAnnounced>(read).relays, told);
    EXPECT_TRUE(std::holds_alternative<UnpairNotice>(classify_payload(bytes_of(unpair), kSender, PayloadSource::Sealed)));

    // A list that does not read changes nothing, even sealed.
    const std::string k = R"(","public_key_hex":")" + key + R"("})";
    // k starts with the quote that would close a host name; substr(1) drops it, because here it
    // follows a number, as in "port":0,"public_key_hex". The cases are no list, an object for a
    // list, an empty host, the ports 0 and 65536 on either side of the valid range, a key that is
    // not hex, and the same relay four times.
    for (const std::string& bad : std::vector<std::string>{
             R"({"type":"relays-v1"})",
             R"({"relays":{},"type":"relays-v1"})",
             R"({"relays":[{"host":"","port":1,"public_key_hex":")" + key + R"("}],"type":"relays-v1"})",
             R"({"relays":[{"host":"h","port":0)" + k.substr(1) + R"(],"type":"relays-v1"})",
             R"({"relays":[{"host":"h","port":65536)" + k.substr(1) + R"(],"type":"relays-v1"})",
             R"({"relays":[{"host":"h","port":1,"public_key_hex":"zz"}],"type":"relays-v1"})",
             R"({"relays":[{"host":"h","port":1)" + k.substr(1) + "," + R"({"host":"h","port":1)" + k.substr(1) + "," +
                 R"({"host":"h","port":1)" + k.substr(1) + "," + R"({"host":"h","port":1)" + k.substr(1) +
                 R"(],"type":"relays-v1"})",
         })
        EXPECT_TRUE(std::holds_alternative<Junk>(classify_payload(bytes_of(bad), kSender, PayloadSource::Sealed))) << bad;
    // Without "sealed" the peer reads plain forms only.
    const auto quiet = classify_payload(bytes_of(R"({"relays":[],"type":"relays-v1"})"), kSender, PayloadSource::Sealed);
    // An empty list is still a valid announcement, unlike a missing one, and a missing "sealed"
    // reads as false.
    ASSERT_TRUE(std::holds_alternative<RelaysAnnounced>(quiet));
    EXPECT_FALSE(std::get<RelaysAnnounced>(quiet).relays.reads_sealed);
}

TEST(VaultPayloads, PiecesLeaveRoomForTheSeal) {
    // The last argument of vault_payloads lowers the size limit for a payload, so the longer
    // sealed form still fits the envelope.
    const std::size_t room = kMaxSingleEnvelope - 44;
    std::string vault(200'000, 'v');
    const auto out = vault_payloads("f", std::nullopt, 1, bytes_of(vault), "t", room);
    ASSERT_TRUE(out) << out.error();
    for (const auto& p : *out) EXPECT_LE(p.size(), room);
    // A vault whose single record fits an envelope but not with the seal travels in pieces.
    const auto single = vault_payloads("f", std::nullopt, 1, bytes_of(std::string(48'000, 'v')), "t");
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u);
    // One byte less than the single record needs. The same 48,000 bytes, 64,000 characters in
    // base64url, went out whole without this limit, so it governs whether to split as well as how
    // large the pieces are.
    const std::size_t just = (*single)[0].size() - 1;
    EXPECT_GT(vault_payloads("f", std::nullopt, 1, bytes_of(std::string(48'000, 'v')), "t", just)->size(), 1u);
}

}  // namespace

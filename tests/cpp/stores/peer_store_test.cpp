/*
 * Checks PeerStore both as a plain value and as a JSON file. Tests set its public fields directly;
 * render turns them into one exact text, parse reads that text or a looser form back, and load and
 * save put a file around the two. Lookups and updates act on the first peer with a given id, while
 * removal takes out every one. Errors carry a kind, a code and a display text, and the tests pin
 * these down because a damaged file, a failed disk operation and a wrong call must stay
 * distinguishable.
 */
#include <gtest/gtest.h>

#include "support/file_faults.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"
#include "yol/stores/peer_store.hpp"

namespace {

using namespace yol;
using namespace yol::stores;
using yol::test::TempDir;
using yol::test::read_file;
using yol::test::write_file;
using yol::test::names_in;

const std::string kId1(64, 'a');
const std::string kId2(64, 'b');

// Builds a peer with fixed times and no trust yet. The key is made from the name, so two peers
// with the same id but different names can be told apart by either. Members not listed here, such
// as the relays, keep their defaults.
StoredPeer peer(const std::string& id, const std::string& name, std::vector<std::string> addrs = {}) {
    return {id, name, "phone", "pk-" + name, "2024-01-01T00:00:00.000000000Z", "2024-01-02T00:00:00.000000000Z",
            Trust::Unverified, std::move(addrs)};
}

// status follows symbolic links, so for a link this would give the mode of the file it points to.
std::filesystem::perms mode_of(const std::filesystem::path& p) { return std::filesystem::status(p).permissions(); }

// A file that is not there is a first start, not an error. Load must not create even the parent
// folder; that is left to save.
TEST(PeerStore, MissingFileGivesFreshStoreAndWritesNothing) {
    TempDir dir;
    auto path = dir / "data/peers.json";
    auto store = PeerStore::load(path);
    ASSERT_TRUE(store) << store.error().what();
    EXPECT_EQ(store->schema, "YOL-PEER-STORE-V1");
    EXPECT_EQ(store->version, "0.29.0");
    EXPECT_FALSE(store->own_identity);
    EXPECT_TRUE(store->peers.empty());
    EXPECT_FALSE(store->last_backup_at);
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// The text is compared whole, so key order, indent, escapes and the lack of a final newline are
// all fixed. Absent values are written as null, an empty list stays on one line as [], and a
// filled list takes one line for each entry.
TEST(PeerStore, ExactFileFormAndRoundTrip) {
    PeerStore fresh;
    EXPECT_EQ(fresh.render(),
              "{\n"
              "  \"schema\": \"YOL-PEER-STORE-V1\",\n"
              "  \"version\": \"0.29.0\",\n"
              "  \"own_identity\": null,\n"
              "  \"peers\": [],\n"
              "  \"last_backup_at\": null\n"
              "}");

    PeerStore s;
    s.own_identity = OwnIdentity{"PUB", "", "Ann \"A\" \\ \x01\x1f\b\f\n\r\t/\x7f", "L\xc3\xa4ptop \xf0\x9f\x94\x91",
                                 "2024-05-06T07:08:09.000000000Z"};
    s.peers.push_back(peer(kId1, "bob"));
    s.peers.push_back(peer(kId2, "eve", {"192.168.1.2:4000", "[fe80::1]:4001"}));
    s.peers[0].trust = Trust::Verified;
    // Times are kept as text and not as numbers, so the trailing zeros of the fraction must come
    // back unchanged.
    s.last_backup_at = "2024-05-07T00:00:00.123456700Z";
    const std::string expected =
        "{\n"
        "  \"schema\": \"YOL-PEER-STORE-V1\",\n"
        "  \"version\": \"0.29.0\",\n"
        "  \"own_identity\": {\n"
        "    \"public\": \"PUB\",\n"
        "    \"secret\": \"\",\n"
        "    \"name\": \"Ann \\\"A\\\" \\\\ \\u0001\\u001f\\b\\f\\n\\r\\t/\x7f\",\n"
        "    \"device\": \"L\xc3\xa4ptop \xf0\x9f\x94\x91\",\n"
        "    \"created_at\": \"2024-05-06T07:08:09.000000000Z\"\n"
        "  },\n"
        "  \"peers\": [\n"
        "    {\n"
        "      \"id\": \"" + kId1 + "\",\n"
        "      \"name\": \"bob\",\n"
        "      \"device\": \"phone\",\n"
        "      \"static_pk\": \"pk-bob\",\n"
        "      \"paired_at\": \"2024-01-01T00:00:00.000000000Z\",\n"
        "      \"last_seen_at\": \"2024-01-02T00:00:00.000000000Z\",\n"
        "      \"trust\": \"verified\",\n"
        "      \"last_addrs\": []\n"
        "    },\n"
        "    {\n"
        "      \"id\": \"" + kId2 + "\",\n"
        "      \"name\": \"eve\",\n"
        "      \"device\": \"phone\",\n"
        "      \"static_pk\": \"pk-eve\",\n"
        "      \"paired_at\": \"2024-01-01T00:00:00.000000000Z\",\n"
        "      \"last_seen_at\": \"2024-01-02T00:00:00.000000000Z\",\n"
        "      \"trust\": \"unverified\",\n"
        "      \"last_addrs\": [\n"
        "        \"192.168.1.2:4000\",\n"
        "        \"[fe80::1]:4001\"\n"
        "      ]\n"
        "    }\n"
        "  ],\n"
        "  \"last_backup_at\": \"2024-05-07T00:00:00.123456700Z\"\n"
        "}";
    EXPECT_EQ(s.render(), expected);

    TempDir dir;
    auto path = dir / "a/b/peers.json";
    // Neither a nor a/b exists yet. Save has to create both, and each new folder must be
    // owner-only just like the file.
    ASSERT_TRUE(s.save(path));
    EXPECT_EQ(read_file(path), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "a/b/peers.json.tmp"));
    EXPECT_TRUE(yol::test::is_owner_only(path));
    EXPECT_TRUE(yol::test::is_owner_only(dir / "a"));
    EXPECT_TRUE(yol::test::is_owner_only(dir / "a/b"));
    auto back = PeerStore::load(path);
    ASSERT_TRUE(back) << back.error().what();
    // Reading back gives an equal value, including the empty secret, the escaped characters and
    // the order of the peers.
    EXPECT_EQ(*back, s);
}

TEST(PeerStore, LenientReading) {
    // Missing trust and secret, absent optional members, unknown members at every level.
    const std::string text = R"({"schema":"YOL-PEER-STORE-V1","version":"0.1.0","extra":{"x":[1,{"x":1,"x":2}]},
        "own_identity":{"public":"P","name":"","device":"d","created_at":"t","color":"red"},
        "peers":[{"id":"i","name":"n","device":"d","static_pk":"s","paired_at":"p","last_seen_at":"l",
                  "last_addrs":[],"note":null}]} )";
    // The repeated "x" sits inside an unknown member and is skipped with it; a repeated known
    // field is refused, as DecodeFailures shows. The space after the last brace is accepted too.
    auto s = PeerStore::parse(text);
    ASSERT_TRUE(s) << s.error().what();
    // The version is kept as read and not compared with the current one; the schema name is what
    // decides whether a file is accepted.
    EXPECT_EQ(s->version, "0.1.0");
    ASSERT_TRUE(s->own_identity);
    EXPECT_EQ(s->own_identity->secret, "");
    EXPECT_EQ(s->peers.at(0).trust, Trust::Unverified);
    EXPECT_FALSE(s->last_backup_at);
    // A default filled in while reading is written out like any other value, so the next save
    // completes the record.
    EXPECT_NE(s->render().find("\"trust\": \"unverified\""), std::string::npos);

    // An explicit null means the same as a missing member for the optional ones. Trust differs: it
    // may be missing, but null is refused.
    auto nulls = PeerStore::parse(R"({"schema":"YOL-PEER-STORE-V1","version":"v","own_identity":null,"peers":[],"last_backup_at":null})");
    ASSERT_TRUE(nulls) << nulls.error().what();
    EXPECT_FALSE(nulls->own_identity);
}

TEST(PeerStore, DecodeFailures) {
    // A complete peer. Cases cut off its closing brace, add one more member and close it again, so
    // that the added member is the only thing wrong.
    const std::string peerOk = R"({"id":"i","name":"n","device":"d","static_pk":"s","paired_at":"p","last_seen_at":"l","last_addrs":[]})";
    // Only syntax errors are compared by prefix, because the parser's own details follow the
    // position. The other texts are compared in full, so rewording a message in the store means
    // changing it here.
    struct Case {
        std::string text;
        std::string expected;  // the full display text, or a prefix when `prefix_only`
        bool prefix_only = false;
    };
    // Line and column count from 1 and point to where reading stopped: the empty text fails at
    // column 1, and `{"schema":` has 10 characters, so its missing value is reported at column 11.
    // An unsupported schema has its own message without the "store decode" part, as the text could
    // be read but belongs to another format.
    const std::vector<Case> cases = {
        {"", "internal bug: store decode: parse error at line 1, column 1", true},
        {"{\"schema\":", "internal bug: store decode: parse error at line 1, column 11", true},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":[]} x)", "internal bug: store decode: parse error at line 1", true},
        {R"({"schema":"YOL-PEER-STORE-V2","version":"v","peers":[]})",
         "internal bug: unsupported store schema: YOL-PEER-STORE-V2 (expected YOL-PEER-STORE-V1)"},
        {R"({"version":"v","peers":[]})", "internal bug: store decode: missing field `schema`"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v"})", "internal bug: store decode: missing field `peers`"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":{}})",
         "internal bug: store decode: invalid type: map, expected a sequence"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":1,"peers":[]})",
         "internal bug: store decode: invalid type: integer `1`, expected a string"},
        {R"({"schema":"YOL-PEER-STORE-V1","schema":"YOL-PEER-STORE-V1","version":"v","peers":[]})",
         "internal bug: store decode: duplicate field `schema`"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":[],"own_identity":{"public":"p","public":"q","name":"","device":"","created_at":""}})",
         "internal bug: store decode: duplicate field `public`"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":[],"own_identity":{"name":"","device":"","created_at":""}})",
         "internal bug: store decode: missing field `public`"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":[)" + peerOk.substr(0, peerOk.size() - 1) + R"(,"name":"m"}]})",
         "internal bug: store decode: duplicate field `name`"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":[{"id":"i","name":"n","device":"d","paired_at":"p","last_seen_at":"l","last_addrs":[]}]})",
         "internal bug: store decode: missing field `static_pk`"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":[)" + peerOk.substr(0, peerOk.size() - 1) + R"(,"trust":"trusted"}]})",
         "internal bug: store decode: unknown variant `trusted`, expected `unverified` or `verified`"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":[)" + peerOk.substr(0, peerOk.size() - 1) + R"(,"trust":null}]})",
         "internal bug: store decode: invalid type: null, expected enum Trust"},
        {R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":[],"last_backup_at":5})",
         "internal bug: store decode: invalid type: integer `5`, expected a string"},
        {"[1]", "internal bug: store decode: invalid type: sequence, expected struct PeerStore"},
    };
    for (const auto& c : cases) {
        auto s = PeerStore::parse(c.text);
        ASSERT_FALSE(s) << c.text;
        // Decode errors share one kind whether the syntax, a type or a value is wrong; only the
        // text tells them apart.
        EXPECT_EQ(s.error().kind(), PairingError::Kind::Internal);
        if (c.prefix_only)
            EXPECT_EQ(std::string(s.error().what()).rfind(c.expected, 0), 0u) << s.error().what();
        else
            EXPECT_EQ(s.error().what(), c.expected);
    }
}

TEST(PeerStore, LoadReadsTheFileAndReportsIoErrors) {
    TempDir dir;
    // An empty file is not treated like a missing one. Taking it for a fresh store would hide the
    // loss of the identity and all peers, and the next save would make it final.
    write_file(dir / "peers.json", "");
    auto empty = PeerStore::load(dir / "peers.json");
    ASSERT_FALSE(empty);
    EXPECT_EQ(std::string(empty.error().what()).rfind("internal bug: store decode: ", 0), 0u);

    // A directory in the file's place makes reading fail in the system, not in the parser. The
    // system's wording differs between platforms, so the expected text is built from the error
    // code and only the start is compared.
    std::filesystem::create_directories(dir / "dir.json");
    auto io = PeerStore::load(dir / "dir.json");
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind(), PairingError::Kind::Io);
    EXPECT_EQ(std::string(io.error().what()).rfind("io: " + yol::os_error_text(yol::test::kDirectoryAsFile), 0), 0u)
        << io.error().what();
}

TEST(PeerStore, SaveRefusesForeignSchemaAndKeepsOldFileWhenRenameFails) {
    TempDir dir;
    PeerStore foreign;
    foreign.schema = "OTHER";
    // The schema is checked before the disk is touched, so not even the folder x may appear.
    auto bad = foreign.save(dir / "x/peers.json");
    ASSERT_FALSE(bad);
    EXPECT_STREQ(bad.error().what(), "internal bug: unsupported store schema: OTHER (expected YOL-PEER-STORE-V1)");
    EXPECT_EQ(bad.error().code(), ErrorCode::Internal);
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));

    // A non-empty directory in the target's place makes the rename fail.
    auto target = dir / "peers.json";
    // write_file makes peers.json itself a directory here, with one file inside it.
    write_file(target / "keep", "old");
    PeerStore s;
    auto failed = s.save(target);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), PairingError::Kind::Io);
    EXPECT_EQ(failed.error().code(), ErrorCode::Io);
    EXPECT_EQ(read_file(target / "keep"), "old");
    // Nothing is left behind but what was there.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"peers.json"});

    // With the obstacle gone the same object saves to the same path, so the failure left nothing
    // in it that blocks a later try.
    std::filesystem::remove_all(target);
    s.peers.push_back(peer(kId1, "bob"));
    ASSERT_TRUE(s.save(target));
    EXPECT_EQ(read_file(target), s.render());
}

// The kind stays Internal, but the code says Damaged, so a caller of load can tell a bad file from
// other internal errors. Compare saving a foreign schema above, where the value in memory is wrong
// and the code is Internal too.
TEST(PeerStore, DamagedFilesAreCodedDamaged) {
    TempDir dir;
    for (const char* text : {"{", R"({"schema":"OTHER","version":"1","peers":[]})", R"({"schema":"YOL-PEER-STORE-V1"})"}) {
        SCOPED_TRACE(text);
        write_file(dir / "peers.json", text);
        auto loaded = PeerStore::load(dir / "peers.json");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), PairingError::Kind::Internal);
        EXPECT_EQ(loaded.error().code(), ErrorCode::Damaged);
    }
}

// A link planted at the old fixed temporary name is neither followed nor in the way.
TEST(PeerStore, SaveIgnoresAPlantedTemporaryLink) {
    // The link's target lies in another directory, so any change to it could only come from
    // following the link.
    TempDir outside, data;
    write_file(outside / "victim", "precious");
    // The mode is kept as well as the content, because save makes its file owner-only: a save
    // through the link could alter the target's permissions even if its text were put back.
    const auto victim_mode = mode_of(outside / "victim");
    std::filesystem::create_symlink(outside / "victim", data / "peers.json.tmp");
    PeerStore s;
    s.peers.push_back(peer(kId1, "bob"));
    ASSERT_TRUE(s.save(data / "peers.json"));
    EXPECT_EQ(read_file(data / "peers.json"), s.render());
    EXPECT_EQ(read_file(outside / "victim"), "precious");
    EXPECT_EQ(mode_of(outside / "victim"), victim_mode);
}

// Follows what is learned about a peer after pairing: its relays, whether it takes sealed
// payloads, and that it removed this device. These members are optional in the file, so older
// records without them still load.
TEST(PeerStore, WhatAPeerToldOfItsRelaysAndItsRemoval) {
    PeerStore s;
    s.peers = {peer(kId1, "Ann")};
    // The outer braces hold the list, with a single relay of host, port and key, and then the flag
    // written as sealed_payloads.
    const PeerRelays told{{{"r.example", 7892, std::string(64, 'f')}}, true};
    EXPECT_TRUE(s.learn_relays(kId1, told, "t1"));
    EXPECT_FALSE(s.learn_relays(kId1, told, "t2"));  // unchanged: the time stays
    // False covers both "nothing new" and "no such peer", so a caller can take true as the sign
    // that the store changed and needs saving.
    EXPECT_FALSE(s.learn_relays(kId2, told, "t1"));
    EXPECT_EQ(s.peers[0].relays_learned_at, "t1");
    EXPECT_TRUE(s.mark_removed_by_peer(kId1, "t3"));
    // The first time is kept: the text below still has t3 and not t4.
    EXPECT_FALSE(s.mark_removed_by_peer(kId1, "t4"));

    // Written only when known, read back as written; a record without them reads as before.
    const std::string text = s.render();
    EXPECT_NE(text.find(R"("relays": [
        {
          "host": "r.example",
          "port": 7892,
          "public_key_hex": ")" + std::string(64, 'f') + R"("
        }
      ],
      "sealed_payloads": true,
      "relays_learned_at": "t1",
      "removed_by_peer_at": "t3")"), std::string::npos) << text;
    // value() throws if parsing fails, so a decode error would also fail the test here.
    EXPECT_EQ(PeerStore::parse(text).value(), s);
    PeerStore plain;
    plain.peers = {peer(kId2, "Bo")};
    EXPECT_EQ(plain.render().find("relays"), std::string::npos);
    EXPECT_FALSE(PeerStore::parse(plain.render())->peers[0].relays);

    // A new pairing with the same device starts afresh.
    s.upsert_peer(peer(kId1, "Ann"));
    // Updating a known peer keeps its pairing time and trust but not these members: relays from
    // the former pairing may no longer hold, and the removal mark would be wrong for a device that
    // has just paired again.
    EXPECT_FALSE(s.peers[0].relays);
    EXPECT_FALSE(s.peers[0].removed_by_peer_at);

    // Ends inside an open peer, after a comma. Each case adds its members and "}]}" then closes
    // the peer, the list and the store.
    const std::string base = R"({"schema":"YOL-PEER-STORE-V1","version":"v","peers":[{"id":"i","name":"n","device":"d","static_pk":"s","paired_at":"p","last_seen_at":"l","last_addrs":[],)";
    const std::string entry = R"({"host":"h","port":1,"public_key_hex":"k"})";
    // Four entries exceed the limit of 3, port 0 is outside the range, and the number 1 is not
    // accepted in place of true.
    for (const auto& [relays, error] : std::vector<std::pair<std::string, std::string>>{
             {R"("relays":[)" + entry + "," + entry + "," + entry + "," + entry + "]", "more than 3 relays"},
             {R"("relays":[{"host":"h","port":0,"public_key_hex":"k"}])", "relay port out of range: 0"},
             {R"("relays":[],"sealed_payloads":1)", "invalid type: integer `1`, expected a boolean"},
         }) {
        auto bad = PeerStore::parse(base + relays + "}]}");
        ASSERT_FALSE(bad) << relays;
        EXPECT_EQ(bad.error().what(), "internal bug: store decode: " + error);
    }
}

TEST(PeerStore, ListOperationsWithDuplicateIds) {
    PeerStore s;
    // The list is filled directly because upsert_peer would update the first entry instead of
    // adding a second with the same id.
    s.peers = {peer(kId1, "first"), peer(kId2, "other"), peer(kId1, "second")};

    ASSERT_NE(s.find_peer(kId1), nullptr);
    EXPECT_EQ(s.find_peer(kId1)->name, "first");
    EXPECT_EQ(s.find_peer(std::string(64, 'c')), nullptr);

    EXPECT_TRUE(s.mark_verified(kId1));
    EXPECT_EQ(s.peers[0].trust, Trust::Verified);
    // The second entry with this id stays unverified: marking stops at the first match, the same
    // one that find_peer returns.
    EXPECT_EQ(s.peers[2].trust, Trust::Unverified);
    EXPECT_FALSE(s.mark_verified(std::string(64, 'c')));

    // Upsert updates the first match, keeping paired_at and trust, and replaces the addresses.
    s.peers[0].last_addrs = {"10.0.0.1:1"};
    StoredPeer again = peer(kId1, "renamed");
    again.paired_at = "later";
    again.last_seen_at = "now";
    again.static_pk = "new-pk";
    // The update carries no addresses, so the old one must vanish and not be merged in. Its
    // paired_at of "later" and its unverified trust are ignored.
    s.upsert_peer(again);
    ASSERT_EQ(s.peers.size(), 3u);
    EXPECT_EQ(s.peers[0].name, "renamed");
    EXPECT_EQ(s.peers[0].static_pk, "new-pk");
    EXPECT_EQ(s.peers[0].last_seen_at, "now");
    EXPECT_EQ(s.peers[0].paired_at, "2024-01-01T00:00:00.000000000Z");
    EXPECT_EQ(s.peers[0].trust, Trust::Verified);
    EXPECT_TRUE(s.peers[0].last_addrs.empty());
    EXPECT_EQ(s.peers[2].name, "second");

    // An id not in the list is appended at the end, so the existing order stays as it was.
    s.upsert_peer(peer(std::string(64, 'c'), "new"));
    ASSERT_EQ(s.peers.size(), 4u);
    EXPECT_EQ(s.peers[3].name, "new");

    // Removal differs from the other operations: it takes out both entries with this id, leaving 2
    // of 4 in their old order. If it stopped at the first, the peer would still be found under its
    // second entry.
    EXPECT_TRUE(s.remove_peer(kId1));
    ASSERT_EQ(s.peers.size(), 2u);
    EXPECT_EQ(s.peers[0].id, kId2);
    EXPECT_EQ(s.peers[1].name, "new");
    EXPECT_FALSE(s.remove_peer(kId1));
}

}  // namespace

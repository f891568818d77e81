// The relay endpoint as a setting: precedence, refusals that leave the file alone, the
// "no relay" state of the relay commands, and "Test connection" against a real yol-relay.
#include <gtest/gtest.h>


#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "lib/relay_settings.hpp"
#include "relay_defaults.hpp"
#include "support/app_fixture.hpp"
#include "support/owner_only.hpp"
#include "support/processes.hpp"
#include "support/relay_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::ordered_json;
using yol::test::AppHarness;
using yol::test::ScopedEnv;
using yol::test::show;

const std::string kKeyA(64, 'a');
// 62 times 'b' and "0c" make 64 digits, a second well-formed key that differs from kKeyA.
const std::string kKeyB = std::string(62, 'b') + "0c";
const std::string kZeroKey(64, '0');

// The three variables unset unless given.
struct Env {
    // Held as members so that the variables stay set or unset for as long as the Env object lives.
    // Tests use its scope to choose which commands see them.
    ScopedEnv host, port, key;
    Env(std::optional<std::string> h = {}, std::optional<std::string> p = {}, std::optional<std::string> k = {})
        : host("YOL_RELAY_HOST", h), port("YOL_RELAY_PORT", p), key("YOL_RELAY_STATIC_PK_HEX", k) {}
};

// The arguments say publicKeyHex, while the answers and the file say public_key_hex; the two
// spellings are not interchangeable.
ordered_json settings(const std::string& host, int port, const std::string& key) {
    return {{"host", host}, {"port", port}, {"publicKeyHex", key}};
}

// One home relay as relay_get_settings lists it, reachable.
ordered_json one_relay(const std::string& host, int port, const std::string& key) {
    // The form of one entry in the answer's "relays" list. null in unreachable_since means that no
    // failure is on record.
    return {{"host", host}, {"port", port}, {"public_key_hex", key}, {"unreachable_since", nullptr}};
}

// The setting lies in the same folder as peers.json, so its path is derived from there.
std::filesystem::path setting_file(const AppHarness& h) { return h.peers.path.parent_path() / "relay-settings.json"; }

TEST(RelaySettings, PrecedenceIsEnvironmentThenSettingThenBuiltIn) {
    // Asked from the program and not written out here, so the test holds for whichever endpoint is
    // built in.
    const auto built_in = yol::app::built_in_relay_endpoint();
    // Each case gives the state before the call, a saved setting or none and up to three
    // variables, followed by the endpoint and the source expected from it.
    struct Case {
        const char* name;
        bool with_setting;
        std::optional<std::string> env_host, env_port, env_key;
        std::string host;
        int port;
        std::string key;
        std::string source;
    } cases[] = {
        {"nothing", false, {}, {}, {}, built_in.host, built_in.port, built_in.static_pk_hex, "built-in"},
        {"setting", true, {}, {}, {}, "relay.example.test", 17000, kKeyA, "setting"},
        {"environment over setting", true, "127.0.0.9", "18000", kKeyB, "127.0.0.9", 18000, kKeyB, "environment"},
        {"environment over built-in", false, "127.0.0.9", {}, kKeyB, "127.0.0.9", built_in.port, kKeyB, "environment"},
        // Each variable replaces its own field only.
        {"one variable over setting", true, {}, "18000", {}, "relay.example.test", 18000, kKeyA, "environment"},
        // Empty variables and a port that is not one count as unset.
        {"empty and bad variables", true, "", "99999", "", "relay.example.test", 17000, kKeyA, "setting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so a setting saved by one case cannot reach the next.
        AppHarness h;
        if (c.with_setting) {
            // The setting is saved with the variables unset. This Env ends with the block, before
            // the one for the case itself is made.
            Env none;
            const auto set = h.run("relay_set_settings", settings("relay.example.test", 17000, kKeyA));
            ASSERT_TRUE(set.ok) << show(set);
        }
        Env env(c.env_host, c.env_port, c.env_key);
        const auto got = h.run("relay_get_settings");
        ASSERT_TRUE(got.ok) << show(got);
        // source says "environment" as soon as one variable counts: with only port 18000 given,
        // host and key still come from the setting. "99999" is above 65535 and is passed over, so
        // that case stays at "setting". The relays list repeats the endpoint in force as its one
        // entry.
        EXPECT_EQ(got.value, (ordered_json{{"host", c.host}, {"port", c.port}, {"public_key_hex", c.key},
                                           {"source", c.source}, {"relays", {one_relay(c.host, c.port, c.key)}}}));
    }
}

TEST(RelaySettings, SavedAsAPrivateDocumentAndClearedWithNulls) {
    Env none;
    AppHarness h;
    const auto set = h.run("relay_set_settings", settings("relay.example.test", 7892, std::string(64, 'C')));
    ASSERT_TRUE(set.ok) << show(set);
    // The key is kept in lower case; the answer is what is now in force.
    EXPECT_EQ(set.value["public_key_hex"], std::string(64, 'c'));
    EXPECT_EQ(set.value["source"], "setting");
    // The file is compared byte for byte: two spaces of indentation, this order of fields and no
    // line break at the end. A change in any of these changes the stored form.
    EXPECT_EQ(yol::test::read_file(setting_file(h)),
              "{\n  \"format\": \"YOL-RELAY-SETTINGS-V1\",\n  \"host\": \"relay.example.test\",\n  \"port\": 7892,\n"
              "  \"public_key_hex\": \"" + std::string(64, 'c') + "\"\n}");
    EXPECT_TRUE(yol::test::is_owner_only(setting_file(h)));

    // Three nulls remove the file instead of writing an empty setting, and the built-in endpoint
    // is in force again.
    const auto cleared = h.run("relay_set_settings", {{"host", nullptr}, {"port", nullptr}, {"publicKeyHex", nullptr}});
    ASSERT_TRUE(cleared.ok) << show(cleared);
    EXPECT_EQ(cleared.value["source"], "built-in");
    EXPECT_FALSE(std::filesystem::exists(setting_file(h)));
    // Clearing twice is no error.
    EXPECT_TRUE(h.run("relay_set_settings", ordered_json::object()).ok);
}

TEST(RelaySettings, BadInputIsRefusedAndChangesNothing) {
    Env none;
    // The values sit just outside what is allowed: a host of 254 characters where 253 fit, ports 0
    // and 65536 around the range 1 to 65535, a key of 63 digits, and one of 64 with a "g" in it.
    // Port -1 already fails when the arguments are read, so it has another text. Two entries with
    // the same host and port count as one relay listed twice, even with different keys.
    const struct {
        ordered_json args;
        std::string error;
    } cases[] = {
        {settings("relay example", 7892, kKeyA), "relay host contains a space or control character"},
        {settings("relay\texample", 7892, kKeyA), "relay host contains a space or control character"},
        {settings(std::string("relay\x01") + "x", 7892, kKeyA), "relay host contains a space or control character"},
        {settings("", 7892, kKeyA), "relay host is empty"},
        {settings(std::string(254, 'h'), 7892, kKeyA), "relay host is longer than 253 characters"},
        {settings("relay.example.test", 0, kKeyA), "relay port must be 1 to 65535 (got 0)"},
        {settings("relay.example.test", 65536, kKeyA), "relay port must be 1 to 65535 (got 65536)"},
        {settings("relay.example.test", 7892, kKeyA.substr(1)), "relay public key must be 64 hexadecimal characters"},
        {settings("relay.example.test", 7892, "g" + kKeyA.substr(1)), "relay public key must be 64 hexadecimal characters"},
        {{{"host", "relay.example.test"}, {"port", nullptr}, {"publicKeyHex", nullptr}},
         "relay settings need host, port and publicKeyHex together, or null for all three"},
        {{{"host", "relay.example.test"}, {"port", -1}, {"publicKeyHex", kKeyA}},
         "invalid args `port` for command `relay_set_settings`: invalid value: integer `-1`, expected u64"},
        // The list form: one bad entry refuses the whole list.
        {{{"relays", ordered_json::array()}}, "relay settings take one to three relays (got 0)"},
        {{{"relays", {settings("a.test", 1, kKeyA), settings("b.test", 1, kKeyA), settings("c.test", 1, kKeyA),
                      settings("d.test", 1, kKeyA)}}},
         "relay settings take one to three relays (got 4)"},
        {{{"relays", {settings("a.test", 1, kKeyA), settings("b.test", 0, kKeyA)}}}, "relay port must be 1 to 65535 (got 0)"},
        {{{"relays", {settings("a.test", 1, kKeyA), {{"host", "b.test"}}}}},
         "relay settings need host, port and publicKeyHex together, or null for all three"},
        {{{"relays", {settings("a.test", 1, kKeyA), settings("a.test", 1, kKeyB)}}}, "relay listed twice: a.test:1"},
        {{{"relays", {settings("a.test", 1, kKeyA)}}, {"host", "b.test"}},
         "relay settings take either relays or host, port and publicKeyHex"},
    };
    // Run once without a saved setting and once with one. A refusal must neither create a file nor
    // touch the one that is there.
    for (bool with_previous : {false, true}) {
        AppHarness h;
        if (with_previous) {
            ASSERT_TRUE(h.run("relay_set_settings", settings("old.example.test", 1, kKeyB)).ok);
        }
        // Taken once before all the cases. A case that saved something would therefore show in its
        // own check and in those after it.
        const std::string before = with_previous ? yol::test::read_file(setting_file(h)) : "";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.dump());
            const auto r = h.run("relay_set_settings", c.args);
            ASSERT_FALSE(r.ok) << show(r);
            EXPECT_EQ(r.error, c.error);
            // The file must exist exactly when there was a setting before; its content is compared
            // below.
            EXPECT_EQ(std::filesystem::exists(setting_file(h)), with_previous);
            if (with_previous) {
                EXPECT_EQ(yol::test::read_file(setting_file(h)), before);
            }
        }
    }
}

// The home relays: the first in the single form an older reader knows (a list of one is exactly
// that form), the fallbacks beside it; the environment still replaces the first.
TEST(RelaySettings, AListOfHomeRelaysKeepsTheFirstInTheSingleForm) {
    Env none;
    AppHarness h;
    // Written out by hand instead of being saved by the command, so the test fixes the stored form
    // itself and does not merely compare the program with itself.
    const std::string single = "{\n  \"format\": \"YOL-RELAY-SETTINGS-V1\",\n  \"host\": \"a.test\",\n  \"port\": 1,\n"
                               "  \"public_key_hex\": \"" + kKeyA + "\"\n}";
    // A file written before there were lists: read as a list of one, left as it is.
    yol::test::write_file(setting_file(h), single);
    const auto old = h.run("relay_get_settings");
    ASSERT_TRUE(old.ok) << show(old);
    EXPECT_EQ(old.value["relays"], ordered_json::parse(R"([{"host":"a.test","port":1,"public_key_hex":")" + kKeyA +
                                                       R"(","unreachable_since":null}])"));
    // Reading the setting must not rewrite it in another form.
    EXPECT_EQ(yol::test::read_file(setting_file(h)), single);

    // The third key is in upper case, to show that entries of a list are brought to lower case
    // like a single key.
    const auto three = h.run("relay_set_settings", {{"relays", {settings("a.test", 1, kKeyA), settings("b.test", 2, kKeyB),
                                                                 settings("c.test", 3, std::string(64, 'C'))}}});
    ASSERT_TRUE(three.ok) << show(three);
    // The flat fields of the answer describe the first relay of the list.
    EXPECT_EQ(three.value["host"], "a.test");
    EXPECT_EQ(three.value["source"], "setting");
    ASSERT_EQ(three.value["relays"].size(), 3u);
    EXPECT_EQ(three.value["relays"][2]["host"], "c.test");
    EXPECT_EQ(three.value["relays"][2]["public_key_hex"], std::string(64, 'c'));
    const auto file = ordered_json::parse(yol::test::read_file(setting_file(h)));
    EXPECT_EQ(file["host"], "a.test") << "an older reader still finds the first relay";
    // The first relay is stored in the top-level fields, so three relays leave two fallbacks.
    EXPECT_EQ(file["fallbacks"].size(), 2u);

    {
        // Made in a block of its own, so the variables are gone again before the commands further
        // down.
        Env env("127.0.0.9", "18000", kKeyB);
        const auto in_force = h.run("relay_get_settings");
        ASSERT_TRUE(in_force.ok) << show(in_force);
        EXPECT_EQ(in_force.value["source"], "environment");
        // The variables describe one endpoint, which takes place 0 of the list. Place 1 is still
        // b.test from the saved setting.
        EXPECT_EQ(in_force.value["relays"][0]["host"], "127.0.0.9");
        EXPECT_EQ(in_force.value["relays"][0]["port"], 18000);
        EXPECT_EQ(in_force.value["relays"][1]["host"], "b.test") << "the fallbacks stay";
    }

    // Three fields alone, or a list of one: the single form again, byte for byte.
    for (const ordered_json& args : {settings("a.test", 1, kKeyA), ordered_json{{"relays", {settings("a.test", 1, kKeyA)}}}}) {
        // A list of two is saved first, so each round starts with a fallback in the file. The save
        // that follows has to drop it, not just change the first relay.
        ASSERT_TRUE(h.run("relay_set_settings", {{"relays", {settings("x.test", 1, kKeyA), settings("y.test", 2, kKeyA)}}}).ok);
        const auto one = h.run("relay_set_settings", args);
        ASSERT_TRUE(one.ok) << show(one);
        EXPECT_EQ(one.value["relays"].size(), 1u);
        // Both ways of giving one relay must end in the same bytes as the hand-written file, with
        // no empty fallbacks field added.
        EXPECT_EQ(yol::test::read_file(setting_file(h)), single) << args.dump();
    }
}

TEST(RelaySettings, AnUnreadableSettingIsReportedNotIgnored) {
    Env none;
    AppHarness h;
    // Written directly, because relay_set_settings would refuse a host with a space and the file
    // could not get into this state that way.
    yol::test::write_file(setting_file(h), R"({"format":"YOL-RELAY-SETTINGS-V1","host":"a b","port":1,"public_key_hex":""})");
    const auto r = h.run("relay_get_settings");
    ASSERT_FALSE(r.ok);
    // The text is the one used when saving, with the source in front. Falling back to the built-in
    // endpoint without a word would send the user to another relay than the one chosen.
    EXPECT_EQ(r.error, "relay settings: relay host contains a space or control character");
}

// An all-zero key in force: nothing is attempted, every relay command says so.
TEST(RelaySettings, NoRelayConfiguredStopsEveryRelayCommandBeforeAnyWork) {
    Env none;
    AppHarness h;
    // A real peer, so the commands that take a peerId cannot fail on an unknown one and hide the
    // answer looked for here.
    const auto peer = yol::hex_encode(yol::test::add_peer(h));
    ASSERT_TRUE(h.run("relay_set_settings", settings("127.0.0.1", 7892, kZeroKey)).ok);
    const std::string expected = std::string(yol::app::kNoRelayText);
    // The arguments are complete and well formed, which leaves the missing relay as the one reason
    // to refuse.
    const std::pair<const char*, ordered_json> calls[] = {
        {"relay_send_to_peer", {{"peerId", peer}, {"vaultBytes", {1}}, {"filename", "v.json"}, {"note", nullptr}}},
        {"relay_fetch_inbox", ordered_json::object()},
        {"relay_ack_envelopes", {{"idsHex", ordered_json::array()}}},
        {"chat_send", {{"peerId", peer}, {"text", "hello"}}},
        {"chat_fetch_relay_messages", ordered_json::object()},
        {"relay_test_connection", ordered_json::object()},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        // All calls share one harness, so the checks after the loop cover what the six commands
        // left behind together.
        const auto r = h.run(name, args);
        ASSERT_FALSE(r.ok) << show(r);
        EXPECT_EQ(r.error, expected);
    }
    // No identity was made for it and no chat message was left "sending".
    EXPECT_FALSE(std::filesystem::exists(h.peers.path));
    EXPECT_FALSE(std::filesystem::exists(h.chats.path));
}

#ifdef YOL_RELAY_PATH
unsigned short unused_port() {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is then read back from the acceptor.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();  // closed again on return: nothing listens there
}

// A yol-relay on a free loopback port with a key of its own (empty when keygen failed).
struct KeyedRelay {
    // Static, because it runs while the object is still being built. keygen writes the private key
    // to the file and prints the public one, whose 64 hex digits are taken from the start of the
    // output.
    static std::string make_key(const yol::test::TempDir& dir) {
        const auto made = yol::test::run_to_end({YOL_RELAY_PATH, "keygen", "--key", (dir / "relay.key").string()});
        return made.code == 0 ? made.out.substr(0, 64) : std::string();
    }
    // The order of the members matters, as they are initialised from top to bottom: the folder,
    // then the key file in it, then the process that runs on that folder. They are destroyed the
    // other way round, so the relay stops before its folder is removed.
    yol::test::TempDir dir;
    std::string key = make_key(dir);
    yol::test::RelayProcess process{dir.path(), {}};
};

TEST(RelayTestConnection, AgainstARealRelay) {
    Env none;
    KeyedRelay relay;
    // Ends the test here when keygen failed, instead of letting an empty key cause a confusing
    // error later.
    ASSERT_EQ(relay.key.size(), 64u);
    const int port = relay.process.endpoint().port();

    AppHarness h;
    ASSERT_TRUE(h.run("relay_set_settings", settings("127.0.0.1", port, relay.key)).ok);
    const auto ok = h.run("relay_test_connection");
    ASSERT_TRUE(ok.ok) << show(ok) << relay.process.log();
    EXPECT_TRUE(ok.value["round_trip_ms"].is_number_integer());
    EXPECT_GE(ok.value["round_trip_ms"].get<long>(), 0);
    // A bound on the time, so that a figure in the wrong unit or one without a start time does not
    // pass.
    EXPECT_LT(ok.value["round_trip_ms"].get<long>(), 10000);
    EXPECT_EQ(ok.value["host"], "127.0.0.1");
    EXPECT_EQ(ok.value["port"], port);
    // The probe uses a key of its own: the device's identity is neither made nor saved.
    EXPECT_FALSE(std::filesystem::exists(h.peers.path));

    const std::string where = "127.0.0.1:" + std::to_string(port);
    // The same running relay with another key in the setting. The connection itself succeeds and
    // only the proof of the key fails, so the user is told about the key and not about the
    // network.
    ASSERT_TRUE(h.run("relay_set_settings", settings("127.0.0.1", port, kKeyA)).ok);
    const auto wrong = h.run("relay_test_connection");
    EXPECT_EQ(show(wrong), "error wrong key: " + where + " did not prove the pinned key");

    // Now the key is right and the port has no listener, which must read as a refused connection.
    const auto closed_port = unused_port();
    ASSERT_TRUE(h.run("relay_set_settings", settings("127.0.0.1", closed_port, relay.key)).ok);
    const auto refused = h.run("relay_test_connection");
    EXPECT_EQ(show(refused), "error connection refused by 127.0.0.1:" + std::to_string(closed_port));

    // Names under .invalid are reserved and never resolve, so this does not depend on the network
    // the test runs in.
    ASSERT_TRUE(h.run("relay_set_settings", settings("no-such-host.invalid", port, relay.key)).ok);
    const auto unresolved = h.run("relay_test_connection");
    ASSERT_FALSE(unresolved.ok);
    // Only the beginning is compared, as the reason after it comes from the resolver.
    EXPECT_EQ(unresolved.error.rfind("cannot resolve no-such-host.invalid: ", 0), 0u) << unresolved.error;
}

// The fields on screen are tried as given: nothing is saved, the setting in force stays as it was,
// and they are checked with the texts of relay_set_settings.
TEST(RelayTestConnection, TestsAGivenEndpointWithoutSavingIt) {
    Env none;
    KeyedRelay relay;
    ASSERT_EQ(relay.key.size(), 64u);
    const int port = relay.process.endpoint().port();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    std::string upper_key = relay.key;
    // toupper is undefined for negative values, and char may be signed, so the character goes
    // through unsigned char first.
    for (auto& ch : upper_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    AppHarness h;
    // The setting in force has the wrong key on purpose. A test run that used it in place of the
    // given fields would fail, so "ok" can only come from the fields.
    ASSERT_TRUE(h.run("relay_set_settings", settings("127.0.0.1", port, kKeyA)).ok);
    const std::string before = yol::test::read_file(setting_file(h));
    // No arguments and three nulls both mean the setting in force and give its wrong-key error. A
    // host and port without a key are refused: the missing field is not filled in from the
    // setting.
    const struct {
        const char* name;
        ordered_json args;
        std::string expected;  // "ok" or the whole error
    } cases[] = {
        // Upper case is normalised as when saving.
        {"the right key given", settings("127.0.0.1", port, upper_key), "ok"},
        {"no arguments: the wrong key in force", ordered_json::object(),
         "error wrong key: " + where + " did not prove the pinned key"},
        {"all three null: the one in force", {{"host", nullptr}, {"port", nullptr}, {"publicKeyHex", nullptr}},
         "error wrong key: " + where + " did not prove the pinned key"},
        {"an all-zero key given", settings("127.0.0.1", port, kZeroKey), "error " + std::string(yol::app::kNoRelayText)},
        {"a bad host", settings("relay example", port, relay.key), "error relay host contains a space or control character"},
        {"a bad port", settings("127.0.0.1", 0, relay.key), "error relay port must be 1 to 65535 (got 0)"},
        {"a short key", settings("127.0.0.1", port, relay.key.substr(1)), "error relay public key must be 64 hexadecimal characters"},
        {"a missing field", {{"host", "127.0.0.1"}, {"port", port}},
         "error relay settings need host, port and publicKeyHex together, or null for all three"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = h.run("relay_test_connection", c.args);
        // A success is checked field by field, because its round-trip time differs from run to
        // run; errors are compared in full.
        if (c.expected == "ok") {
            ASSERT_TRUE(r.ok) << show(r) << relay.process.log();
            EXPECT_EQ(r.value["host"], "127.0.0.1");
            EXPECT_EQ(r.value["port"], port);
        } else {
            EXPECT_EQ(show(r), c.expected);
        }
        // Checked after each case, the successful one included: trying an endpoint must not save
        // it.
        EXPECT_EQ(yol::test::read_file(setting_file(h)), before);
    }
}
#endif

#ifdef YOL_CLI_PATH
// Scripts set the endpoint through yol-cli on a data directory, as scripts/run does.
TEST(RelaySettings, YolCliWritesTheSettingIntoItsDataDirectory) {
    // The child processes inherit the environment, so a variable left set would replace the saved
    // endpoint and change its source.
    Env none;
    yol::test::TempDir dir;
    const auto data = dir / "data";
    // The two calls are separate processes that share only the data directory, so the second one
    // can know the endpoint only from the file.
    yol::test::run(dir, yol::test::cli(data, "relay_set_settings", settings("127.0.0.1", 7999, kKeyA)));
    const auto out = yol::test::run(dir, yol::test::cli(data, "relay_get_settings", ordered_json::object()));
    // Parsed before comparing, so the way yol-cli lays out its output does not matter, only the
    // values.
    EXPECT_EQ(ordered_json::parse(out),
              (ordered_json{{"host", "127.0.0.1"}, {"port", 7999}, {"public_key_hex", kKeyA}, {"source", "setting"},
                            {"relays", {one_relay("127.0.0.1", 7999, kKeyA)}}}));
}
#endif

}  // namespace

// Two data directories, Alice (a) and Bob (b), paired through yol-cli and pointed at one real
// yol-relay that the fixture starts (and stops) for the test: through the environment (which
// overrides the first home relay), or through each device's relay setting.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

#if defined(YOL_RELAY_PATH) && defined(YOL_CLI_PATH)

namespace yol::test {

inline nlohmann::json byte_array(const std::string& s) {
    return nlohmann::json(std::vector<unsigned char>(s.begin(), s.end()));
}

// Both devices name the fixture's relay in their relay setting, with no YOL_RELAY_* variable:
// a later relay_set_settings then changes the relays in force.
struct RelaysInSettings {};

struct CliDevices {
    using Json = nlohmann::json;

    TempDir dir;
    std::string relay_pk_hex = [this] {
        const auto made = run_to_end({YOL_RELAY_PATH, "keygen", "--key", (dir / "relay.key").string()});
        EXPECT_EQ(made.code, 0);
        return made.out.substr(0, 64);
    }();
    RelayProcess relay;
    std::string env = kCliEnv + " YOL_RELAY_HOST=127.0.0.1 YOL_RELAY_PORT=" + std::to_string(relay.endpoint().port()) +
                      " YOL_RELAY_STATIC_PK_HEX=" + relay_pk_hex;
    std::filesystem::path a = dir / "a", b = dir / "b";
    std::string a_id, b_id;

    explicit CliDevices(std::vector<std::string> relay_args = {}) : relay(dir.path(), std::move(relay_args)) { pair(); }
    explicit CliDevices(RelaysInSettings) : relay(dir.path(), {}) {
        env = kCliEnv;
        const Json setting = {{"host", "127.0.0.1"}, {"port", relay.endpoint().port()}, {"publicKeyHex", relay_pk_hex}};
        for (const auto& who : {a, b}) EXPECT_EQ(on(who, "relay_set_settings", setting)["source"], "setting");
        pair();
    }

    void pair() {
        FILE* shower = ::popen(cli(a, "pairing_show_qr", {{"name", "Alice"}, {"device", "laptop"}}, env).c_str(), "r");
        const Json card = Json::parse(read_line(shower));
        on(b, "pairing_accept_invite", {{"qrText", card["qr_text"]}, {"ownName", "Bob"}, {"ownDevice", "phone"}});
        EXPECT_EQ(read_event(shower, "pairing://complete")["payload"]["status"], "ok");
        ::pclose(shower);
        a_id = card["own_public_hex"];
        b_id = on(b, "pairing_own_public_hex");
    }

    // The command's answer (events it raised follow it on later lines).
    Json on(const std::filesystem::path& who, const std::string& command, const Json& args = Json::object()) {
        return answer_of(run(dir, cli(who, command, args, env)));
    }
    // Arguments from a file (@FILE) or from standard input (-).
    Json on_file(const std::filesystem::path& who, const std::string& command, const Json& args) {
        const auto file = dir / "args.json";
        write_file(file, args.dump());
        return answer_of(run(dir, env + " " + quote(YOL_CLI_PATH) + " --data-dir " + quote(who.string()) + " " +
                                      command + " @" + quote(file.string())));
    }
    Json on_stdin(const std::filesystem::path& who, const std::string& command, const Json& args) {
        return answer_of(run(dir, "printf %s " + quote(args.dump()) + " | " + env + " " + quote(YOL_CLI_PATH) +
                                      " --data-dir " + quote(who.string()) + " " + command + " -"));
    }
};

}  // namespace yol::test

#endif

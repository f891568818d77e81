/*
 * Runs the built yol-cli as a child process and judges it from outside, by its exit status, its
 * two output streams and the files it leaves. run_cli hands one shell command to std::system with
 * both streams sent to files, then reads them back into a Run. Each test has its own temporary
 * folder, while runs within a test reuse the same two output files and can pass state on through
 * the data folder.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using yol::test::TempDir;
using yol::test::read_file;
using yol::test::write_file;

struct Run {
    // The exit code, or -1 when the process did not end by a normal exit, such as by a signal.
    int status;
    std::string out, err;
};

// Runs the built yol-cli with `args` (already shell-quoted) and `env` prefixed.
Run run_cli(const TempDir& dir, const std::string& env, const std::string& args) {
    auto out = dir / "stdout", err = dir / "stderr";
    // YOL_CLI_PATH must be a string literal, as it is joined to its neighbours at compile time.
    // Paths stand in single quotes, so one that contains a single quote would break the command.
    std::string cmd = env + " '" YOL_CLI_PATH "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

TEST(YolCli, AnswersOnStdoutOrStderr) {
    TempDir dir;
    auto data = (dir / "data").string();

    auto unknown = run_cli(dir, "", "--data-dir '" + data + "' no_such_command");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Command no_such_command not found\n");
    EXPECT_EQ(unknown.out, "");

    auto missing = run_cli(dir, "", "--data-dir '" + data + "' copy_to_clipboard '{\"txt\":1}'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "command copy_to_clipboard missing required key text\n");

    // No window: dialogs close without an answer and the clipboard is unavailable.
    auto save = run_cli(dir, "", "--data-dir '" + data + "' save_vault_file '{\"payload\":[\"a.json\",\"x\"]}'");
    EXPECT_EQ(save.status, 1);
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(save.err.rfind("save dialog channel closed: ", 0), 0u) << save.err;
    auto clip = run_cli(dir, "", "--data-dir '" + data + "' copy_to_clipboard '{\"text\":\"x\"}'");
    EXPECT_EQ(clip.status, 1);
    EXPECT_EQ(clip.err.rfind("clipboard write failed: ", 0), 0u) << clip.err;

    // Loading the stores wrote nothing: the folder holds only the empty lock file.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "data")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"yol.lock"});
    EXPECT_EQ(read_file(dir / "data/yol.lock"), "");
}

TEST(YolCli, BrokenStoreStopsStartUp) {
    TempDir dir;
    // No --data-dir is given in this run, so the store is looked up below XDG_DATA_HOME. An empty
    // file counts as broken, not as a fresh store.
    write_file(dir / "xdg/com.brightfold.yol/peers.json", "");
    auto r = run_cli(dir, "XDG_DATA_HOME='" + (dir / "xdg").string() + "'", "pick_vault_file");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Failed to setup app: error encountered during setup hook: peer store init: internal bug: "
                          "store decode: ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out, "");

    // The peer store is sound this time, so start-up gets past it and stops at the chat store.
    write_file(dir / "d/peers.json", R"({"schema":"YOL-PEER-STORE-V1","version":"0.29.0","peers":[]})");
    write_file(dir / "d/chat-messages.json", R"({"schema":"YOL-CHAT-V0","conversations":{}})");
    r = run_cli(dir, "", "--data-dir '" + (dir / "d").string() + "' pick_vault_file");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Failed to setup app: error encountered during setup hook: chat store init: unsupported chat schema: "
              "YOL-CHAT-V0 (expected YOL-CHAT-V1)\n");
}

TEST(YolCli, OwnPublicHexCreatesTheStore) {
    TempDir dir;
    const auto data = dir / "data";
    auto run = [&] {
        // Without the bus address and display, and with the runtime folder moved to the temporary
        // one, the process does not find the desktop session of whoever runs the tests.
        auto r = run_cli(dir, "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR='" + dir.path().string() + "'",
                         "--data-dir '" + data.string() + "' pairing_own_public_hex");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string first = run();
    EXPECT_TRUE(std::regex_match(first, std::regex("\"[0-9a-f]{64}\"\n"))) << first;
    EXPECT_TRUE(std::filesystem::exists(data / "peers.json"));
    EXPECT_EQ(run(), first);  // the saved identity is reused by the next process
}

}  // namespace

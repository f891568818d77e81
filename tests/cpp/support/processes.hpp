// Child processes for tests: the built yol-cli and yol-relay. POSIX spawn only so far: the
// Windows test program builds without the tests that start processes (tests/CMakeLists.txt).
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

extern char** environ;

namespace yol::test {

struct Exit {
    int code = -1;
    std::string out;
};

// Runs a command to completion, capturing stdout.
inline Exit run_to_end(std::vector<std::string> args) {
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    Exit e;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) e.out.append(buf, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
    if (rc != 0) return e;
    int status = 0;
    ::waitpid(pid, &status, 0);
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return e;
}

#ifdef YOL_RELAY_PATH
// A running `yol-relay serve`, stopped with SIGTERM. `db` defaults to relay.sqlite in `dir`;
// `log_name` tells apart the logs of several relays sharing `dir`.
class RelayProcess {
public:
    // `listen`: the address to bind (a relay started again on the port it had).
    RelayProcess(const std::filesystem::path& dir, std::vector<std::string> extra, std::string db = {},
                 const std::string& log_name = "relay.log", const std::string& listen = "127.0.0.1:0")
        : log_(dir / log_name) {
        if (db.empty()) db = (dir / "relay.sqlite").string();
        std::vector<std::string> args = {YOL_RELAY_PATH, "serve", "--key", (dir / "relay.key").string(),
                                         "--listen", listen, "--db", db};
        args.insert(args.end(), extra.begin(), extra.end());
        int out_pipe[2];
        if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out_pipe[1]);
        if (rc != 0) throw std::runtime_error("spawn yol-relay");
        // The first line names the bound port.
        std::string line;
        char c;
        while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        out_fd_ = out_pipe[0];
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) throw std::runtime_error("relay did not start: " + line + " / " + log());
        endpoint_ = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                  static_cast<unsigned short>(std::stoi(line.substr(prefix.size()))));
    }
    ~RelayProcess() {
        if (pid_ > 0) stop();
        if (out_fd_ >= 0) ::close(out_fd_);
    }

    // SIGTERM; the exit code (0 for a clean stop).
    int stop() {
        terminate();
        return wait();
    }
    // SIGKILL: the relay ends without a word to anyone.
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        wait();
    }
    // SIGTERM without waiting for the exit.
    void terminate() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return yol::test::read_file(log_); }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    asio::ip::tcp::endpoint endpoint_;
};
#endif

#ifdef YOL_CLI_PATH
inline const std::string kCliEnv = "YOL_ADVERTISE_ADDR=127.0.0.1 YOL_CLI_WAIT_SECS=30";

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The shell command line running yol-cli on `data` with `command` and its JSON arguments.
inline std::string cli(const std::filesystem::path& data, const std::string& command, const nlohmann::json& args,
                       const std::string& env = kCliEnv) {
    return env + " " + quote(YOL_CLI_PATH) + " --data-dir " + quote(data.string()) + " " + command + " " +
           quote(args.dump());
}

// Runs to the end; stdout, or "" with a test failure when the exit status is not 0.
inline std::string run(const TempDir& dir, const std::string& cmd) {
    auto err = dir / "stderr";
    FILE* p = ::popen((cmd + " 2>" + quote(err.string())).c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << read_file(err);
    return out;
}

// A command's answer: the first line of what yol-cli printed (events it raised follow).
inline nlohmann::json answer_of(const std::string& out) {
    return out.empty() ? nlohmann::json() : nlohmann::json::parse(out.substr(0, out.find('\n')));
}

inline std::string read_line(FILE* p) {
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
}

// The next event line named `name`, passing over other events; null at the end of the output.
inline nlohmann::json read_event(FILE* p, const std::string& name) {
    for (std::string line; !(line = read_line(p)).empty();)
        if (auto event = nlohmann::json::parse(line); event["event"] == name) return event;
    return nullptr;
}
#endif

}  // namespace yol::test

#endif  // _WIN32

// What the relay benchmarks share: yol-relay as a child process on loopback, fresh keys, and
// the limits that keep one loopback address from being throttled.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <sodium.h>

#include "yol/base/keys.hpp"

// Relay::start builds the command line, spawns the program and blocks on its first stdout line,
// which tells the port it was given. The caller gets a plain value with the process id, the open
// pipe and the endpoint to connect to, and can pass the id to rss_kib to read the relay's memory.
// Nothing stops the child by itself, so the holder has to call stop.
extern char** environ;

namespace yol::bench {

using asio::ip::tcp;
using yol::KeyPair;

// YOL_RELAY_BIN replaces the built-in path; set but empty, it counts as unset.
inline std::string relay_binary() {
    const char* other = std::getenv("YOL_RELAY_BIN");
    return other && *other ? other : YOL_RELAY_PATH;
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

inline KeyPair random_keypair() {
    KeyPair kp;
    crypto_box_keypair(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

// A null pointer means there was no error and does nothing.
inline void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Spawns argv with stdout on a pipe; returns the pid and the read end.
inline std::pair<pid_t, int> spawn(std::vector<std::string> args, const std::string& stderr_path) {
    int p[2];
    if (::pipe(p) != 0) return {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    // With an empty path the child keeps this process's stderr.
    if (!stderr_path.empty()) posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // The read end is handed back even when the spawn failed. The write end is closed here by
    // then, so reading gives end of file at once and start sees an empty line.
    return {pid, p[0]};
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. End of file
// or an error returns what has come so far.
inline std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// Looks at the first word of each status line and skips the rest until VmRSS: turns up; "VmRSS:
// 5120 kB" gives 5120. The result is -1 when the process or the line is not there.
inline long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            break;
        }
        in.ignore(1 << 16, '\n');
    }
    return value;
}

struct Relay {
    pid_t pid = -1;
    // Stays open while the relay runs, since closing it would make the relay's later writes to
    // stdout fail.
    int out = -1;
    tcp::endpoint endpoint;

    static std::optional<Relay> start(const std::filesystem::path& dir, const std::string& db,
                                      std::vector<std::string> extra, const std::string& log_name) {
        std::vector<std::string> args = {relay_binary(), "serve", "--key", (dir / "relay.key").string(),
                                         "--listen", "127.0.0.1:0", "--db", db};
        args.insert(args.end(), extra.begin(), extra.end());
        auto [pid, out] = spawn(args, (dir / log_name).string());
        const std::string line = read_line(out);
        const std::string prefix = "listening on 127.0.0.1:";
        if (pid < 0 || line.rfind(prefix, 0) != 0) {
            std::fprintf(stderr, "relay did not start: %s\n", line.c_str());
            return std::nullopt;
        }
        return Relay{pid, out, tcp::endpoint(asio::ip::address_v4::loopback(),
                                             static_cast<unsigned short>(std::atoi(line.c_str() + prefix.size())))};
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(out);
        // Makes a second stop do nothing; once reaped, the old id could belong to another process.
        pid = -1;
    }
};

// Every client runs on 127.0.0.1: the per-address budgets out of the way, the storage limits
// (and their checks) as by default.
inline const std::vector<std::string> kOpenLimits = {
    "--max-connections-per-address", "100000", "--address-connections-per-sec", "1000000",
    "--address-connection-burst", "1000000", "--address-deliveries-per-sec", "1000000",
    "--address-delivery-burst", "1000000", "--address-bytes-per-sec", "1000000000000",
    "--address-byte-burst", "1000000000000"};

}  // namespace yol::bench

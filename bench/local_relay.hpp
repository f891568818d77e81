// A throw-away `yol-relay serve` on 127.0.0.1 for the benchmarks, stopped with SIGTERM when it
// goes (unless a benchmark killed it first).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace yol::bench {

// Starts `args` with its stdout on a pipe (stderr to /dev/null); returns the pipe's read end, or
// -1 when it could not start.
inline int spawn_with_stdout(std::vector<std::string> args, pid_t& pid) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return -1;
    }
    return out[0];
}

class LocalRelay {
public:
    // `dir` holds its key (made when missing) and its mailbox; `listen` the address to bind (a
    // relay started again on the port it had).
    explicit LocalRelay(const std::filesystem::path& dir, const std::string& listen = "127.0.0.1:0") {
        const std::string key = (dir / "relay.key").string();
        const auto pk_file = dir / "relay.pk";
        if (!std::filesystem::exists(key)) {
            std::string pk = spawn_read_line({YOL_RELAY_PATH, "keygen", "--key", key}, nullptr);
            if (pk.size() < 64) fail("yol-relay keygen failed");
            std::ofstream(pk_file) << pk.substr(0, 64);
        }
        std::ifstream(pk_file) >> pk_hex;
        const std::string line = spawn_read_line(
            {YOL_RELAY_PATH, "serve", "--key", key, "--listen", listen, "--db", (dir / "relay.sqlite").string(),
             "--address-delivery-burst", "100000", "--address-connection-burst", "100000"},
            &pid_);
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) fail("yol-relay did not start: " + line);
        port = line.substr(prefix.size());
    }
    ~LocalRelay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::kill(pid_, SIGCONT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Sends `sig` (SIGKILL: reaped; SIGSTOP: frozen until SIGCONT or the end).
    void signal(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        if (sig == SIGKILL) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    std::string pk_hex, port;

private:
    [[noreturn]] static void fail(const std::string& what) {
        std::fprintf(stderr, "local relay: %s\n", what.c_str());
        std::exit(1);
    }
    // Starts `args` and returns its first stdout line; keeps it running when `pid` is given.
    static std::string spawn_read_line(std::vector<std::string> args, pid_t* pid) {
        pid_t child = 0;
        const std::string program = args[0];
        const int out = spawn_with_stdout(std::move(args), child);
        if (out < 0) fail("spawn " + program);
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
        if (pid) {
            *pid = child;
        } else {
            while (::read(out, &c, 1) == 1) {}
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        ::close(out);
        return line;
    }
    pid_t pid_ = -1;
};

}  // namespace yol::bench

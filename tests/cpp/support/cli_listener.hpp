// `yol-cli listen` as a child process: a device kept online, whose event lines a test reads.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/processes.hpp"

#ifdef YOL_CLI_PATH

namespace yol::test {

// `yol-cli listen` as a child process whose event lines the test reads.
class Listener {
public:
    using Json = nlohmann::json;

    // `shell_first`: shell commands run before it (a lower `ulimit -n`, say). It syncs every
    // second unless `env` sets YOL_LISTEN_SYNC_SECS.
    Listener(const std::filesystem::path& data, const std::string& env, const std::string& shell_first = "") {
        const std::string line = shell_first + "exec env YOL_LISTEN_SYNC_SECS=1 " + env + " " + quote(YOL_CLI_PATH) +
                                 " --data-dir " + quote(data.string()) + " listen";
        std::vector<std::string> args = {"/bin/sh", "-c", line};
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("spawn yol-cli listen");
        fd_ = out[0];
    }
    ~Listener() {
        if (pid_ > 0) stop(SIGKILL);
        if (fd_ >= 0) ::close(fd_);
    }

    // The next event line with this name (others are skipped); null after 15 s.
    Json next(const std::string& event) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            auto nl = buffer_.find('\n');
            if (nl == std::string::npos) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 200) <= 0) continue;
                char chunk[4096];
                const ssize_t n = ::read(fd_, chunk, sizeof chunk);
                if (n <= 0) return nullptr;
                buffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            const std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            Json j = Json::parse(line, nullptr, false);
            seen_.push_back(line);
            if (j.is_object() && j.value("event", "") == event) return j["payload"];
        }
        return nullptr;
    }
    // Sends the signal; the exit code. What it printed last is in seen() afterwards.
    int stop(int sig) {
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) buffer_.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
            seen_.push_back(buffer_.substr(0, nl));
            buffer_.erase(0, nl + 1);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string seen() const {
        std::string all;
        for (const auto& l : seen_) all += l + "\n";
        return all;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> seen_;
};

}  // namespace yol::test

#endif

// yol-cli: runs one command headless against a data directory and prints its answer.
//   yol-cli [--data-dir DIR] <command> ['<json args>' | @FILE | -]
//   yol-cli [--data-dir DIR] listen
// `listen` keeps the device online without a window: the direct receiver for paired devices, a
// link to each home relay that rings when mail is stored there (a drain at once), and a relay
// sync every YOL_LISTEN_SYNC_SECS seconds (default 5) while a home relay holds no link, every
// YOL_LISTEN_LINKED_SYNC_SECS (default 60) while all do; events as JSON lines on stdout, until
// SIGINT or SIGTERM (exit 0).
// Arguments too long for one command-line word (a large vault) come from a file (@FILE) or
// from standard input (-).
// Work the command leaves running (a pairing listener) keeps the tool alive for up to
// YOL_CLI_WAIT_SECS seconds (default 300; 0 exits at once); its events follow the answer
// on stdout, one JSON line each.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <sodium.h>

#include "lib/app.hpp"
#include "lib/command_door.hpp"
#include "lib/startup.hpp"
#include "yol/base/console.hpp"
#include "yol/base/stop_request.hpp"
#include "yol/base/utf8_path.hpp"
#include "yol/delivery/local_addrs.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr long kDefaultWaitSecs = 300;

// No window: dialogs close without an answer, the clipboard is unavailable, events go
// to stdout as one JSON line each, never before the command's answer.
class HeadlessShell final : public yol::app::Shell {
public:
    void show_save_dialog(yol::app::SaveDialogRequest, yol::app::DialogCallback) override {}
    void show_open_dialog(yol::app::OpenDialogRequest, yol::app::DialogCallback) override {}
    void write_clipboard(std::string, yol::app::ClipboardCallback done) override {
        done(std::string("no clipboard in the command-line tool"));
    }
    void emit_event(std::string name, Json payload) override {
        Json line = Json::object();
        line["event"] = std::move(name);
        line["payload"] = std::move(payload);
        std::lock_guard lock(out_);
        if (held_) {
            pending_.push_back(std::move(line));
            return;
        }
        print(line);
    }

    // Prints the answer (when there is one for stdout), then `first` (an event line), then the
    // events held back so far.
    void answer(const std::optional<Json>& value, const std::optional<Json>& first = std::nullopt) {
        std::lock_guard lock(out_);
        if (value) print(*value);
        if (first) print(*first);
        for (const auto& line : pending_) print(line);
        pending_.clear();
        held_ = false;
    }

private:
    static void print(const Json& j) {
        std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    }

    std::mutex out_;
    bool held_ = true;
    std::deque<Json> pending_;
};

std::chrono::seconds wait_limit() {
    const char* raw = std::getenv("YOL_CLI_WAIT_SECS");
    if (!raw || !*raw) return std::chrono::seconds(kDefaultWaitSecs);
    char* end = nullptr;
    long v = std::strtol(raw, &end, 10);
    if (*end != '\0' || v < 0) return std::chrono::seconds(kDefaultWaitSecs);
    return std::chrono::seconds(v);
}

// Prints the answer on stdout or the error on stderr; the exit status.
int report(HeadlessShell& shell, const yol::app::CommandResult& result) {
    if (result.ok) {
        shell.answer(result.value);
        return 0;
    }
    std::cerr << result.error << std::endl;
    shell.answer(std::nullopt);
    return 1;
}

int usage() {
    std::cerr << "usage: yol-cli [--data-dir DIR] <command> ['<json args>' | @FILE | -]\n"
                 "       yol-cli [--data-dir DIR] listen\n";
    return 2;
}

constexpr long kDefaultSyncSecs = 5;
constexpr long kDefaultLinkedSyncSecs = 60;

long env_secs(const char* name, long fallback) {
    const char* raw = std::getenv(name);
    if (!raw || !*raw) return fallback;
    char* end = nullptr;
    long v = std::strtol(raw, &end, 10);
    return *end == '\0' && v > 0 ? v : fallback;
}

// A drain every YOL_LISTEN_SYNC_SECS while a home relay holds no link, every
// YOL_LISTEN_LINKED_SYNC_SECS while all do (rings bring the mail then; this is a safety net).
yol::app::HostPolls listen_polls() {
    yol::app::HostPolls polls;
    polls.unlinked = std::chrono::seconds(env_secs("YOL_LISTEN_SYNC_SECS", kDefaultSyncSecs));
    polls.linked = std::chrono::seconds(env_secs("YOL_LISTEN_LINKED_SYNC_SECS", kDefaultLinkedSyncSecs));
    return polls;
}

// Set once the user asks the process to end; the main thread waits for it.
class StopFlag {
public:
    void set() {
        {
            std::lock_guard lock(m_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return set_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// The device stays online until the user asks it to stop; the sync (links, rings, polls) runs on
// a thread of its own meanwhile.
int stay_online(yol::app::Started& running, HeadlessShell& shell, StopFlag& stop) {
    const auto& port = *running.receiver;
    if (!port) {
        shell.answer(std::nullopt);
        std::cerr << port.error() << std::endl;
        return 1;
    }
    // First, ahead of anything the sync has already said.
    shell.answer(std::nullopt, Json{{"event", "listening"},
                                    {"payload", Json{{"port", *port}, {"addrs", yol::delivery::local_ipv4_addrs(*port)}}}});
    stop.wait();
    running.sync.reset();
    shell.emit_event("stopped", Json::object());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // UTF-8 words on every system; JSON lines go out as bytes, arguments on stdin come in so.
    const std::vector<std::string> words = yol::command_line_utf8(argc, argv);
    yol::binary_stdio();
    std::optional<std::filesystem::path> data_dir;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string a = words[i];
        if (a == "--data-dir") {
            if (++i >= words.size()) return usage();
            data_dir = yol::path_from_utf8(words[i]);
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            rest.push_back(std::move(a));
        }
    }
    if (rest.empty() || rest.size() > 2) return usage();
    // Once, before any command: libsodium picks its fastest code paths here (Argon2id among them).
    if (sodium_init() < 0) {
        std::cerr << "libsodium failed to initialise\n";
        return 1;
    }

    Json args = Json::object();
    if (rest.size() == 2) {
        std::string text = rest[1];
        if (text == "-" || text.starts_with('@')) {
            std::ifstream file;
            if (text != "-") file.open(yol::path_from_utf8(text.substr(1)), std::ios::binary);
            std::istream& in = text == "-" ? std::cin : file;
            if (!in) {
                std::cerr << "cannot read arguments from " << (text == "-" ? "standard input" : text.substr(1)) << "\n";
                return 2;
            }
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        try {
            args = Json::parse(text);
        } catch (const std::exception& e) {
            std::cerr << "invalid JSON arguments: " << e.what() << "\n";
            return 2;
        }
    }

    auto fatal = [](const std::string& setup_error) {
        std::cerr << "Failed to setup app: error encountered during setup hook: " << setup_error << std::endl;
        return 1;
    };
    const bool listening = rest[0] == "listen";
    if (listening && rest.size() != 1) return usage();
    // Before the runtime's threads exist: the stop request is then taken by its own thread only.
    StopFlag stop;
    if (listening) yol::base::on_stop_request([&stop] { stop.set(); });

    if (!data_dir) {
        auto resolved = yol::app::resolve_data_dir();
        if (auto* error = std::get_if<std::string>(&resolved)) return fatal(*error);
        data_dir = std::get<std::filesystem::path>(std::move(resolved));
    }
    HeadlessShell shell;
    auto started = listening ? yol::app::start_app(shell, data_dir, yol::app::Online::Yes, listen_polls())
                             : yol::app::start_app(shell, data_dir, yol::app::Online::No);
    if (auto* error = std::get_if<yol::Error>(&started)) {
        if (error->code != yol::ErrorCode::InUse) return fatal(error->text);
        // Another process owns the directory: its door takes the command, else it is said
        // plainly and nothing changes.
        if (!listening)
            if (auto handed = yol::app::hand_over(*data_dir, rest[0], args)) return report(shell, *handed);
        std::cerr << error->text << std::endl;
        return 1;
    }

    auto& running = std::get<yol::app::Started>(started);
    auto& app = running.app;
    if (running.door_error) std::cerr << "no door for handed-over commands: " << running.door_error->text << std::endl;
    if (listening) {
        const int code = stay_online(running, shell, stop);
        running.sync.reset();
        app.reset();
        running.runtime->stop();
        return code;
    }

    std::promise<yol::app::CommandResult> answer;
    app->invoke(rest[0], std::move(args), [&answer](yol::app::CommandResult r) { answer.set_value(std::move(r)); });
    const int code = report(shell, answer.get_future().get());
    app->wait_background(wait_limit());
    // Stops what still runs (no events) while the runtime is alive, then the runtime.
    app.reset();
    running.runtime->stop();
    return code;
}

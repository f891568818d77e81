// yol-cli: runs one command headless against a data directory and prints its answer.
//   yol-cli [--data-dir DIR] <command> ['<json args>' | @FILE | -]
//   yol-cli [--data-dir DIR] listen
// `listen` keeps the device online without a window: the direct receiver for paired devices
// and a relay sync every YOL_LISTEN_SYNC_SECS seconds (default 5), events as JSON lines on
// stdout, until SIGINT or SIGTERM (exit 0).
// Arguments too long for one command-line word (a large vault) come from a file (@FILE) or
// from standard input (-).
// Work the command leaves running (a pairing listener) keeps the tool alive for up to
// YOL_CLI_WAIT_SECS seconds (default 300; 0 exits at once); its events follow the answer
// on stdout, one JSON line each.
#include <signal.h>

#include <chrono>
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

    // Prints the answer (when there is one for stdout), then the events held back so far.
    void answer(const std::optional<Json>& value) {
        std::lock_guard lock(out_);
        if (value) print(*value);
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

long sync_interval_secs() {
    const char* raw = std::getenv("YOL_LISTEN_SYNC_SECS");
    if (!raw || !*raw) return kDefaultSyncSecs;
    char* end = nullptr;
    long v = std::strtol(raw, &end, 10);
    return *end == '\0' && v > 0 ? v : kDefaultSyncSecs;
}

// Runs one command to its answer.
yol::app::CommandResult run_command(yol::app::App& app, const std::string& name, Json args = Json::object()) {
    std::promise<yol::app::CommandResult> answer;
    app.invoke(name, std::move(args), [&answer](yol::app::CommandResult r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
}

// The device stays online until `stop` (SIGINT, SIGTERM) arrives; those signals are blocked
// in every thread, so this thread takes them with sigtimedwait between syncs.
int stay_online(yol::app::App& app, const yol::Result<std::uint16_t, std::string>& port, HeadlessShell& shell,
                const sigset_t& stop) {
    shell.answer(std::nullopt);
    if (!port) {
        std::cerr << port.error() << std::endl;
        return 1;
    }
    shell.emit_event("listening", Json{{"port", *port}, {"addrs", yol::delivery::local_ipv4_addrs(*port)}});
    const timespec every{sync_interval_secs(), 0};
    std::string last_error;
    for (;;) {
        auto synced = run_command(app, "inbox_sync");
        if (!synced.ok) {
            // Once per distinct error: an unreachable relay is not news every few seconds.
            if (synced.error != last_error) shell.emit_event("relay-sync-error", Json{{"error", synced.error}});
            last_error = synced.error;
        } else {
            // Some home relays drained, others not: said once as well, with which ones.
            const Json& failed = synced.value["relay_errors"];
            const std::string now_error = failed.empty() ? std::string() : failed.dump();
            if (!now_error.empty() && now_error != last_error)
                shell.emit_event("relay-sync-error", Json{{"error", failed[0]["error"]}, {"relay_errors", failed}});
            last_error = now_error;
            if (synced.value.value("fetched", 0) > 0) shell.emit_event("relay-sync", synced.value);
        }
        const int sig = ::sigtimedwait(&stop, nullptr, &every);
        if (sig == SIGINT || sig == SIGTERM) break;
    }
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
            data_dir = yol::utf8_path(words[i]);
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
            if (text != "-") file.open(yol::utf8_path(text.substr(1)), std::ios::binary);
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
    // Blocked before the runtime's threads exist, so they inherit it and only sigtimedwait
    // in stay_online() ever takes these.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (listening) ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (!data_dir) {
        auto resolved = yol::app::resolve_data_dir();
        if (auto* error = std::get_if<std::string>(&resolved)) return fatal(*error);
        data_dir = std::get<std::filesystem::path>(std::move(resolved));
    }
    HeadlessShell shell;
    auto started = yol::app::start_app(shell, data_dir, listening ? yol::app::Online::Yes : yol::app::Online::No);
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
        const int code = stay_online(*app, *running.receiver, shell, stop_signals);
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

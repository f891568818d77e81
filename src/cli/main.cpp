// yol-cli: runs one command headless against a data directory and prints its answer.
//   yol-cli [--data-dir DIR] <command> ['<json args>' | @FILE | -]
// Arguments too long for one command-line word (a large vault) come from a file (@FILE) or
// from standard input (-).
// Work the command leaves running (a pairing listener) keeps the tool alive for up to
// YOL_CLI_WAIT_SECS seconds (default 300; 0 exits at once); its events follow the answer
// on stdout, one JSON line each.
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
#include "lib/startup.hpp"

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

int usage() {
    std::cerr << "usage: yol-cli [--data-dir DIR] <command> ['<json args>' | @FILE | -]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> data_dir;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--data-dir") {
            if (++i >= argc) return usage();
            data_dir = argv[i];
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
            if (text != "-") file.open(text.substr(1), std::ios::binary);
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
    if (!data_dir) {
        auto resolved = yol::app::resolve_data_dir();
        if (auto* err = std::get_if<std::string>(&resolved)) return fatal(*err);
        data_dir = std::get<std::filesystem::path>(resolved);
    }
    auto loaded = yol::app::load_stores(*data_dir);
    if (auto* err = std::get_if<std::string>(&loaded)) return fatal(*err);
    auto& stores = std::get<yol::app::Stores>(loaded);

    HeadlessShell shell;
    yol::app::Runtime runtime;
    auto app = std::make_unique<yol::app::App>(shell, *stores.peers, *stores.chats, runtime.executor());

    std::promise<yol::app::CommandResult> answer;
    app->invoke(rest[0], std::move(args), [&answer](yol::app::CommandResult r) { answer.set_value(std::move(r)); });
    yol::app::CommandResult result = answer.get_future().get();

    if (result.ok) {
        shell.answer(result.value);
    } else {
        std::cerr << result.error << std::endl;
        shell.answer(std::nullopt);
    }
    app->wait_background(wait_limit());
    // Stops what still runs (no events) while the runtime is alive, then the runtime.
    app.reset();
    runtime.stop();
    return result.ok ? 0 : 1;
}

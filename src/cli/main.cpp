// yol-cli: runs one command headless against a data directory and prints its answer.
//   yol-cli [--data-dir DIR] <command> ['<json args>']
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>

#include "lib/app.hpp"
#include "lib/startup.hpp"

namespace {

using Json = nlohmann::ordered_json;

// No window: dialogs close without an answer, the clipboard is unavailable, events go
// to stdout as one JSON line each.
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
        std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    }

private:
    std::mutex out_;
};

int usage() {
    std::cerr << "usage: yol-cli [--data-dir DIR] <command> ['<json args>']\n";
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

    Json args = Json::object();
    if (rest.size() == 2) {
        try {
            args = Json::parse(rest[1]);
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
    yol::app::App app(shell, *stores.peers, *stores.chats, runtime.executor());

    std::promise<yol::app::CommandResult> answer;
    app.invoke(rest[0], std::move(args), [&answer](yol::app::CommandResult r) { answer.set_value(std::move(r)); });
    yol::app::CommandResult result = answer.get_future().get();
    runtime.stop();

    if (!result.ok) {
        std::cerr << result.error << std::endl;
        return 1;
    }
    std::cout << result.value.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    return 0;
}

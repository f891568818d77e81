// What the host does between "window created" and "commands served", minus the window:
// resolve the data directory, load the stores, start the runtime, the App and (for a device
// that stays online) the direct receiver. The one start-up path of the window and yol-cli.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include "lib/app.hpp"
#include "shell/shell.hpp"
#include "yol/app/state.hpp"
#include "yol/base/result.hpp"

namespace yol::app {

// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier.
// Error text: "app_data_dir: {}".
std::variant<std::filesystem::path, std::string> resolve_data_dir();

struct Stores {
    std::unique_ptr<PeerState> peers;
    std::unique_ptr<ChatState> chats;
};

// Loads "peers.json" then "chat-messages.json" from `data_dir` (missing files give fresh
// stores; nothing is written). Error text: "peer store init: {}" / "chat store init: {}".
std::variant<Stores, std::string> load_stores(const std::filesystem::path& data_dir);

// The asynchronous runtime commands run on: an io_context served by a few threads.
class Runtime {
public:
    explicit Runtime(unsigned threads = 0);  // 0: a sensible default for the machine
    ~Runtime();                              // stops and joins
    asio::io_context& context() { return ctx_; }
    asio::any_io_executor executor() { return ctx_.get_executor(); }
    void stop();

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// A started application. Members end in reverse order: the App (its background work stopped)
// before the runtime it runs on, and both before the stores.
struct Started {
    Stores stores;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<App> app;
    // Online only: the direct receiver's port, or why it did not start ("direct port: {}",
    // "bind: {}"); without it peers still reach this device through the relay.
    std::optional<yol::Result<std::uint16_t, std::string>> receiver;
};

enum class Online { No, Yes };

// `data_dir`: the folder to use, else the resolved one. Errors: resolve_data_dir's and
// load_stores' texts. The shell must outlive the result.
std::variant<Started, std::string> start_app(Shell& shell, std::optional<std::filesystem::path> data_dir, Online online);

}  // namespace yol::app

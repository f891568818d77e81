// What the host does between "window created" and "commands served", minus the window:
// resolve the data directory and load both stores. Shared by the window and yol-cli.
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

#include "lib/state.hpp"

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

}  // namespace yol::app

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
#include "lib/online_sync.hpp"
#include "shell/shell.hpp"
#include "yol/app/state.hpp"
#include "yol/base/dir_lock.hpp"
#include "yol/base/error_code.hpp"
#include "yol/base/result.hpp"

namespace yol::app {

// The user's data folder joined with the application identifier: $XDG_DATA_HOME (else
// ~/.local/share) on POSIX, the roaming application-data folder on Windows
// (data_dir_posix.cpp, data_dir_windows.cpp). Error text: "app_data_dir: {}".
std::variant<std::filesystem::path, std::string> resolve_data_dir();

struct Stores {
    std::unique_ptr<PeerState> peers;
    std::unique_ptr<ChatState> chats;
};

// Loads "peers.json" then "chat-messages.json" from `data_dir` (missing files give fresh
// stores; nothing is written). Error text: "peer store init: {}" / "chat store init: {}";
// the code is the peer store's, Damaged for the chat store (whose reader reports texts only).
std::variant<Stores, yol::Error> load_stores(const std::filesystem::path& data_dir);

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
// before the runtime it runs on, both before the stores, and the data directory's lock last.
struct Started {
    yol::DirLock lock;
    Stores stores;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<App> app;
    // Online only: the direct receiver's port, or why it did not start ("direct port: {}",
    // "bind: {}"); without it peers still reach this device through the relay.
    std::optional<yol::Result<std::uint16_t, std::string>> receiver;
    // Online only: why the door for handed-over commands (command_door.hpp) did not open, if
    // it did not; another yol-cli on this directory is then refused.
    std::optional<yol::Error> door_error;
    // Online only: the links to the home relays and the drains they ring for. Ends before the App.
    std::unique_ptr<OnlineSync> sync;
};

enum class Online { No, Yes };

// `data_dir`: the folder to use, else the resolved one. Takes the directory's lock before any
// store is read: held by another process, InUse ("the data directory is in use by another YOL
// process: {dir}") and nothing is touched. Other errors: resolve_data_dir's text (Io), the
// lock file's OS error, load_stores' errors. The shell must outlive the result.
// Online, the device holds a link to each home relay and drains them when one rings, and every
// `polls` interval (nullopt: the page polls; the host drains on rings only).
std::variant<Started, yol::Error> start_app(Shell& shell, std::optional<std::filesystem::path> data_dir, Online online,
                                            std::optional<HostPolls> polls = std::nullopt);

}  // namespace yol::app

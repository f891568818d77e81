// The command layer: knows no window toolkit. The window's bridge, yol-cli and the
// tests all reach the commands through App::dispatch / App::invoke.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/command_table.hpp"
#include "shell/shell.hpp"
#include "yol/app/inbox_state.hpp"
#include "yol/app/state.hpp"
#include "yol/delivery/listener_board.hpp"
#include "yol/delivery/service.hpp"

namespace yol::app {

class App {
public:
    // `pool` is the multi-threaded executor commands run on. The states and the shell
    // must outlive the App. The data directory is the folder that holds the peer store.
    App(Shell& shell, PeerState& peers, ChatState& chats, asio::any_io_executor pool);
    // With a table of one's own (tests); the default constructor registers every command.
    App(Shell& shell, PeerState& peers, ChatState& chats, asio::any_io_executor pool, CommandTable table);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs one command to its answer: name lookup (exact, case-sensitive), argument
    // decoding with the bridge-level rejection texts, then the command body.
    asio::awaitable<CommandResult> dispatch(std::string name, nlohmann::ordered_json args);

    // Starts dispatch on the pool and returns at once; `done` is called exactly once,
    // on a pool thread.
    void invoke(std::string name, nlohmann::ordered_json args, std::function<void(CommandResult)> done);

    // Background work a command leaves running after it answered (a pairing listener).
    // `task` runs detached on `executor` and is counted until it ends. If the App is
    // destroyed first, `stop` is called once (from the destroying thread) and must make the
    // task end soon; the destructor waits a short while for that.
    void spawn_background(asio::any_io_executor executor, asio::awaitable<void> task, std::function<void()> stop);
    std::size_t background_count() const;
    // Waits until no background task runs; false when `limit` passed first.
    bool wait_background(std::chrono::milliseconds limit) const;

    Shell& shell() { return shell_; }
    PeerState& peers() { return peers_; }
    ChatState& chats() { return chats_; }
    const std::filesystem::path& data_dir() const { return delivery_->data_dir(); }
    // The delivery engine: what it keeps while the App runs, and the stores it works on.
    delivery::Service& delivery() { return *delivery_; }
    // The local inbox and the record of sent vaults, in the data directory.
    InboxState& inbox() { return delivery_->inbox(); }
    delivery::ListenerBoard& listeners() { return delivery_->listeners(); }
    asio::any_io_executor executor() const { return pool_; }
    const CommandTable& table() const { return table_; }

    // Set while the device stays online (online_sync.hpp): the state of its links to the home
    // relays, and what to do when the home relays changed. Empty hooks: offline.
    struct OnlineHooks {
        std::function<nlohmann::ordered_json()> link_state;
        std::function<void()> home_relays_changed;
    };
    void set_online_hooks(OnlineHooks hooks);
    // {up, links: [...]}; offline: {up: false, links: []}.
    nlohmann::ordered_json link_state() const;
    // The relay settings changed: the links follow.
    void home_relays_changed();

private:
    Shell& shell_;
    PeerState& peers_;
    ChatState& chats_;
    asio::any_io_executor pool_;
    CommandTable table_;
    struct Background;
    std::shared_ptr<Background> background_;
    std::unique_ptr<delivery::Service> delivery_;
    mutable std::mutex online_m_;
    OnlineHooks online_;
};

}  // namespace yol::app

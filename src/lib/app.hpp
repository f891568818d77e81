// The command layer: knows no window toolkit. The window's bridge, yol-cli and the
// tests all reach the commands through App::dispatch / App::invoke.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/command_table.hpp"
#include "lib/listener_board.hpp"
#include "lib/state.hpp"
#include "shell/shell.hpp"

namespace yol::app {

struct InboxState;

class App {
public:
    // `pool` is the multi-threaded executor commands run on. The states and the shell
    // must outlive the App.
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
    // The local inbox, beside the peer store in the data directory.
    InboxState& inbox() { return *inbox_; }
    ListenerBoard& listeners() { return listeners_; }
    asio::any_io_executor executor() const { return pool_; }
    const CommandTable& table() const { return table_; }

private:
    Shell& shell_;
    PeerState& peers_;
    ChatState& chats_;
    asio::any_io_executor pool_;
    CommandTable table_;
    std::unique_ptr<InboxState> inbox_;
    ListenerBoard listeners_;
    struct Background;
    std::shared_ptr<Background> background_;
};

}  // namespace yol::app

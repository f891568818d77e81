#include "lib/app.hpp"

#include <asio/co_spawn.hpp>

#include "commands/registry.hpp"
#include "lib/app_config.hpp"

namespace yol::app {

static_assert(yol::pairing::kPeerStoreAppVersion == kVersion, "a new store records the application version");

static CommandTable all_commands() {
    CommandTable t;
    register_all_commands(t);
    return t;
}

App::App(Shell& shell, PeerState& peers, ChatState& chats, asio::any_io_executor pool)
    : App(shell, peers, chats, std::move(pool), all_commands()) {}

App::App(Shell& shell, PeerState& peers, ChatState& chats, asio::any_io_executor pool, CommandTable table)
    : shell_(shell), peers_(peers), chats_(chats), pool_(std::move(pool)), table_(std::move(table)) {}

App::~App() = default;

asio::awaitable<CommandResult> App::dispatch(std::string name, nlohmann::ordered_json args) {
    const CommandBody* body = table_.find(name);
    if (!body) co_return CommandResult::failure("Command " + name + " not found");
    Args decoded(name, std::move(args));
    try {
        co_return co_await (*body)(*this, decoded);
    } catch (const CommandError& e) {
        co_return CommandResult::failure(e.text);
    } catch (const std::exception& e) {
        co_return CommandResult::failure(std::string("internal bug: ") + e.what());
    } catch (...) {
        co_return CommandResult::failure("internal bug: command failed with an unknown exception");
    }
}

void App::invoke(std::string name, nlohmann::ordered_json args, std::function<void(CommandResult)> done) {
    asio::co_spawn(pool_, dispatch(std::move(name), std::move(args)),
                   [done = std::move(done)](std::exception_ptr ep, CommandResult result) {
                       if (ep) result = CommandResult::failure("internal bug: command task failed");
                       done(std::move(result));
                   });
}

}  // namespace yol::app

// The optional second lock around a vault that travels to a peer. No shared state.
#include <sodium.h>

#include "commands/registry.hpp"
#include "lib/app.hpp"
#include "yol/identity/seal.hpp"
#include "lib/wipe.hpp"

namespace yol::app {

namespace {

// `args` is a reference read inside a coroutine, so it must outlive the call; App::dispatch keeps
// it in its own frame while it awaits the command.
asio::awaitable<CommandResult> seal_vault_cmd(App&, const Args& args) {
    auto inner = args.required<std::string>("innerVaultJson");
    // The phrase goes straight into a WipedText and is passed on from there, with no second named
    // copy in this function.
    WipedText phrase{args.required<std::string>("sealPhrase")};
    auto sealed = yol::identity::seal_vault(inner, phrase.text);
    if (!sealed) co_return CommandResult::failure(sealed.error().text());
    co_return CommandResult::success(std::move(*sealed));
}

asio::awaitable<CommandResult> unseal_vault_cmd(App&, const Args& args) {
    auto sealed = args.required<std::string>("sealedJson");
    WipedText phrase{args.required<std::string>("sealPhrase")};
    auto inner = yol::identity::unseal_vault(sealed, phrase.text);
    if (!inner) co_return CommandResult::failure(inner.error().text());
    co_return CommandResult::success(std::move(*inner));
}

// Text that is not sealed is an ordinary answer here, carried as the success value, not a command
// failure.
asio::awaitable<CommandResult> is_sealed_cmd(App&, const Args& args) {
    auto text = args.required<std::string>("jsonStr");
    co_return CommandResult::success(yol::identity::is_sealed(text));
}

}  // namespace

// These strings are the names App::dispatch looks up; a name missing from the table is answered
// with "not found".
void register_seal_commands(CommandTable& table) {
    table.add("seal_vault_cmd", seal_vault_cmd);
    table.add("unseal_vault_cmd", unseal_vault_cmd);
    table.add("is_sealed_cmd", is_sealed_cmd);
}

}  // namespace yol::app

// The QR card's listener seen from the page: its outcome, so a re-paired known peer shows
// as paired, and a way to end it so "Show QR" never waits forever.
#include "commands/registry.hpp"
#include "lib/app.hpp"

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;

asio::awaitable<CommandResult> pairing_qr_status(App& app, const Args&) {
    co_return CommandResult::success(app.listeners().current());
}

asio::awaitable<CommandResult> pairing_cancel_qr(App& app, const Args&) {
    co_return CommandResult::success(Json{{"cancelled", app.listeners().cancel_all()}});
}

}  // namespace

void register_listener_commands(CommandTable& table) {
    table.add("pairing_qr_status", pairing_qr_status);
    table.add("pairing_cancel_qr", pairing_cancel_qr);
}

}  // namespace yol::app

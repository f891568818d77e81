// Sending a vault to a paired peer: directly over the LAN (delivered once the peer confirms
// it stored the vault), or into its relay mailbox, or the first that works (deliver_vault).
#include <optional>
#include <string>
#include <utility>

#include "commands/registry.hpp"
#include "lib/relay_access.hpp"
#include "lib/app.hpp"
#include "yol/base/encoding.hpp"
#include "yol/delivery/direct_sender.hpp"
#include "yol/delivery/outbox.hpp"
#include "yol/noise/limits.hpp"

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;
using delivery::Outgoing;

Outgoing read_outgoing(const Args& args) {
    Outgoing o;
    o.peer_id = args.required<std::string>("peerId");
    o.vault = args.required<Bytes>("vaultBytes");
    o.filename = args.required<std::string>("filename");
    o.note = args.optional<std::string>("note");
    o.timestamp = yol::now_millis();
    return o;
}

delivery::GetHomeRelays relays_of(App& app) {
    return [&app] { return home_relays(app); };
}

asio::awaitable<CommandResult> pairing_send_vault(App& app, const Args& args) {
    const Outgoing out = read_outgoing(args);
    auto direct = delivery::send_direct(app.delivery(), out, yol::noise::kConnectTimeout);
    auto done = co_await std::move(direct);
    if (!done) co_return CommandResult::failure(std::move(done).error().text);
    if (auto kept = delivery::record_sent(app.delivery(), out, yol::stores::SentWay::Direct); !kept)
        co_return CommandResult::failure(std::move(kept).error());
    co_return CommandResult::success(nullptr);
}

asio::awaitable<CommandResult> relay_send_to_peer(App& app, const Args& args) {
    const Outgoing out = read_outgoing(args);
    auto relay = delivery::send_by_relay(app.delivery(), out, relays_of(app));
    auto sent = co_await std::move(relay);
    if (!sent) co_return CommandResult::failure(std::move(sent).error());
    if (auto kept = delivery::record_sent(app.delivery(), out, yol::stores::SentWay::Relay, relay::where(sent->relay)); !kept)
        co_return CommandResult::failure(std::move(kept).error());
    co_return CommandResult::success(std::move(sent->envelope_id));
}

// {way: "direct", sent_id} or {way: "relay", envelope_id, relay ("host:port"), direct_error, sent_id} (sent_id: its
// record in sent_list; a record that could not be written is reported as record_sent says).
asio::awaitable<CommandResult> deliver_vault(App& app, const Args& args) {
    const Outgoing out = read_outgoing(args);
    auto sending = delivery::deliver(app.delivery(), out, relays_of(app));
    auto done = co_await std::move(sending);
    if (!done) co_return CommandResult::failure(std::move(done).error());
    if (done->way == yol::stores::SentWay::Direct)
        co_return CommandResult::success(Json{{"way", "direct"}, {"sent_id", std::move(done->sent_id)}});
    Json result = Json::object();
    result["way"] = "relay";
    result["envelope_id"] = std::move(done->envelope_id);
    result["relay"] = std::move(done->relay);
    result["direct_error"] = std::move(done->direct_error);
    result["sent_id"] = std::move(done->sent_id);
    co_return CommandResult::success(std::move(result));
}

}  // namespace

void register_send_commands(CommandTable& table) {
    table.add("pairing_send_vault", pairing_send_vault);
    table.add("relay_send_to_peer", relay_send_to_peer);
    table.add("deliver_vault", deliver_vault);
}

}  // namespace yol::app

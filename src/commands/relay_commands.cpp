// The own relay mailbox: list it, acknowledge what was taken (sending is in send_commands.cpp). Each call makes its own client; nothing is kept between calls.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/relay_access.hpp"
#include "commands/registry.hpp"
#include "lib/app.hpp"
#include "yol/app/identity_access.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/client.hpp"

namespace yol::app {

namespace {

namespace rl = yol::relay;
using Json = nlohmann::ordered_json;

// A 32-character hexadecimal envelope id, either case.
yol::Result<rl::EnvelopeId, std::string> parse_envelope_id(const std::string& hex) {
    // Comes first so that a text of the right digits but the wrong length never reaches the
    // decoder; 30 characters give "envelope id hex wrong length: 30".
    if (hex.size() != 2 * rl::kEnvelopeIdLen) return unexpected("envelope id hex wrong length: " + std::to_string(hex.size()));
    rl::EnvelopeId id{};
    // The result is empty on success and holds the position of the bad byte on failure, so a true
    // `bad` means an error, even at position 0.
    if (auto bad = yol::hex_decode_into(hex, id))
        return unexpected("hex id byte " + std::to_string(*bad) + ": invalid digit found in string");
    return id;
}

// Asks for a single batch and acknowledges nothing, so listing alone takes no envelope out of the
// mailbox; the ids it answers with are in the form relay_ack_envelopes accepts.
asio::awaitable<CommandResult> relay_fetch_inbox(App& app, const Args&) {
    auto open = open_relay(app);
    auto client = co_await std::move(open);
    if (!client) co_return CommandResult::failure(std::move(client).error());

    auto fetch = client->fetch(RELAY_FETCH_LIMIT);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return CommandResult::failure("relay fetch: " + fetched.error().text());

    // A payload sealed by a paired peer is shown as it was written; any other as it came.
    auto peers = snapshot(app.peers());
    // The snapshot is taken after the network wait, so a peer paired while the fetch was running
    // is already counted as paired.
    if (!peers) co_return CommandResult::failure(std::move(peers).error());
    auto own = stored_key_pair(app.peers());
    if (!own) co_return CommandResult::failure(std::move(own).error().text);
    delivery::PayloadReader reader(std::move(*own), *peers);

    Json items = Json::array();
    for (const auto& env : fetched->envelopes) {
        Json item = Json::object();
        item["id"] = yol::hex_encode(env.id);
        item["from_hex"] = yol::hex_encode(env.from);
        // An empty result is no error: the raw envelope bytes are shown in its place, so one
        // unreadable payload does not spoil the list.
        const auto opened = reader.open(env.envelope, item["from_hex"].get<std::string>());
        const auto& shown = opened ? *opened : env.envelope;
        // Payload bytes can be anything, while a JSON string must be valid UTF-8: nlohmann's dump
        // throws on invalid bytes by default, so they are replaced here.
        item["payload"] = yol::utf8_lossy(std::string_view(reinterpret_cast<const char*>(shown.data()), shown.size()));
        item["created_at"] = env.created_at;
        items.push_back(std::move(item));
    }
    co_return CommandResult::success(std::move(items));
}

asio::awaitable<CommandResult> relay_ack_envelopes(App& app, const Args& args) {
    const auto ids_hex = args.required<std::vector<std::string>>("idsHex");

    // Opened before the ids are parsed, so with no relay configured that error is reported even
    // when an id is malformed too.
    auto open = open_relay(app);
    auto client = co_await std::move(open);
    if (!client) co_return CommandResult::failure(std::move(client).error());

    std::vector<rl::EnvelopeId> ids;
    // The whole list is parsed before anything is sent. With three ids and a bad second one, the
    // command fails and none of the three is acknowledged.
    for (const auto& hex : ids_hex) {
        auto id = parse_envelope_id(hex);
        if (!id) co_return CommandResult::failure(std::move(id).error());
        ids.push_back(*id);
    }
    auto ack = client->ack(std::move(ids));
    auto deleted = co_await std::move(ack);
    if (!deleted) co_return CommandResult::failure("relay ack: " + deleted.error().text());
    co_return CommandResult::success(*deleted);
}

}  // namespace

void register_relay_commands(CommandTable& table) {
    table.add("relay_fetch_inbox", relay_fetch_inbox);
    table.add("relay_ack_envelopes", relay_ack_envelopes);
}

}  // namespace yol::app

// Vaults through the relay: deposit into a paired peer's mailbox, list the own mailbox,
// acknowledge what was taken. Each call makes its own client; nothing is kept between calls.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/relay_access.hpp"
#include "commands/registry.hpp"
#include "commands/vault_payloads.hpp"
#include "lib/app.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/client.hpp"

namespace yol::app {

namespace {

namespace rl = yol::relay;
using Json = nlohmann::ordered_json;

// A 32-character hexadecimal envelope id, either case.
yol::Result<rl::EnvelopeId, std::string> parse_envelope_id(const std::string& hex) {
    if (hex.size() != 2 * rl::kEnvelopeIdLen) return unexpected("envelope id hex wrong length: " + std::to_string(hex.size()));
    rl::EnvelopeId id{};
    if (auto bad = yol::hex_decode_into(hex, id))
        return unexpected("hex id byte " + std::to_string(*bad) + ": invalid digit found in string");
    return id;
}

asio::awaitable<CommandResult> relay_send_to_peer(App& app, const Args& args) {
    const auto peer_id = args.required<std::string>("peerId");
    const auto vault_bytes = args.required<Bytes>("vaultBytes");
    const auto filename = args.required<std::string>("filename");
    const auto note = args.optional<std::string>("note");

    auto recipient = paired_peer_key(app.peers(), peer_id, KeyLengthText::WithLength);
    if (!recipient) co_return CommandResult::failure(std::move(recipient).error());

    auto open = open_relay(app);
    auto client = co_await std::move(open);
    if (!client) co_return CommandResult::failure(std::move(client).error());

    // One record when it fits one envelope; otherwise pieces the receiver joins.
    std::vector<std::string> payloads;
    try {
        std::uint8_t transfer[16];
        randombytes_buf(transfer, sizeof transfer);
        auto made = vault_payloads(filename, note, yol::now_millis(), vault_bytes, yol::hex_encode(transfer));
        if (!made) co_return CommandResult::failure("envelope encode: " + made.error());
        payloads = std::move(*made);
    } catch (const std::exception& e) {
        co_return CommandResult::failure(std::string("envelope encode: ") + e.what());
    }

    rl::EnvelopeId last{};
    for (const auto& payload : payloads) {
        auto deliver = client->deliver(*recipient, rl::Bytes(payload.begin(), payload.end()));
        auto id = co_await std::move(deliver);
        if (!id) co_return CommandResult::failure("relay deliver: " + id.error().text());
        last = *id;
    }
    co_return CommandResult::success(yol::hex_encode(last));
}

asio::awaitable<CommandResult> relay_fetch_inbox(App& app, const Args&) {
    auto open = open_relay(app);
    auto client = co_await std::move(open);
    if (!client) co_return CommandResult::failure(std::move(client).error());

    auto fetch = client->fetch(RELAY_FETCH_LIMIT);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return CommandResult::failure("relay fetch: " + fetched.error().text());

    Json items = Json::array();
    for (const auto& env : fetched->envelopes) {
        Json item = Json::object();
        item["id"] = yol::hex_encode(env.id);
        item["from_hex"] = yol::hex_encode(env.from);
        item["payload"] = yol::utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(env.envelope.data()), env.envelope.size()));
        item["created_at"] = env.created_at;
        items.push_back(std::move(item));
    }
    co_return CommandResult::success(std::move(items));
}

asio::awaitable<CommandResult> relay_ack_envelopes(App& app, const Args& args) {
    const auto ids_hex = args.required<std::vector<std::string>>("idsHex");

    auto open = open_relay(app);
    auto client = co_await std::move(open);
    if (!client) co_return CommandResult::failure(std::move(client).error());

    std::vector<rl::EnvelopeId> ids;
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
    table.add("relay_send_to_peer", relay_send_to_peer);
    table.add("relay_fetch_inbox", relay_fetch_inbox);
    table.add("relay_ack_envelopes", relay_ack_envelopes);
}

}  // namespace yol::app

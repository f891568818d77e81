// The home relays as a setting: read what is in force (with each relay's reachability), change
// or clear the list, and try an endpoint end to end (connect, handshake against the pinned key,
// empty fetch): the first in force, or one given that is not saved.
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "commands/registry.hpp"
#include "lib/relay_access.hpp"
#include "lib/app.hpp"
#include "lib/relay_settings.hpp"
#include "relay_defaults.hpp"
#include "yol/base/encoding.hpp"
#include "yol/delivery/announced_relays.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/relay_failover.hpp"
#include "yol/delivery/service.hpp"
#include "yol/noise/channel.hpp"
#include "yol/relay/wire.hpp"
#include "yol/stores/relay_setting.hpp"

namespace yol::app {

namespace {

namespace rl = yol::relay;
using Json = nlohmann::ordered_json;

// Shorter than the relay commands' limits: the user is waiting on a button.
constexpr std::chrono::seconds kTestConnectLimit{5};
constexpr std::chrono::seconds kTestStepLimit{10};

// The first relay's fields as before, then every home relay with since when it has been
// unreachable (ms since the epoch; null while it answers).
Json settings_json(const RelayInForce& in_force, const delivery::RelayHealthBoard& health) {
    Json j = Json::object();
    j["host"] = in_force.first().host;
    j["port"] = in_force.first().port;
    j["public_key_hex"] = in_force.first().static_pk_hex;
    j["source"] = std::string(source_text(in_force.source));
    Json relays = Json::array();
    for (const auto& relay : in_force.relays) {
        const auto since = health.unreachable_since(relay);
        relays.push_back(Json{{"host", relay.host}, {"port", relay.port}, {"public_key_hex", relay.static_pk_hex},
                              {"unreachable_since", since ? Json(*since) : Json(nullptr)}});
    }
    j["relays"] = std::move(relays);
    return j;
}

CommandResult current_settings(App& app) {
    auto in_force = relay_in_force(relay_setting_path(app.data_dir()));
    if (!in_force) return CommandResult::failure(std::move(in_force).error());
    return CommandResult::success(settings_json(*in_force, app.delivery().relay_health()));
}

asio::awaitable<CommandResult> relay_get_settings(App& app, const Args&) { co_return current_settings(app); }

// The three endpoint arguments: all three a setting, none of them nullopt, anything else refused.
using GivenSetting = yol::Result<std::optional<yol::stores::RelaySetting>, std::string>;

GivenSetting given_setting(const Args& args) {
    const auto host = args.optional<std::string>("host");
    const auto port = args.optional<std::uint64_t>("port");
    const auto key = args.optional<std::string>("publicKeyHex");
    if (!host && !port && !key) return std::optional<yol::stores::RelaySetting>{};
    if (!host || !port || !key)
        return yol::unexpected(std::string(
            "relay settings need host, port and publicKeyHex together, or null for all three"));
    auto setting = yol::stores::make_relay_setting(*host, *port, *key);
    if (!setting) return yol::unexpected(std::move(setting).error());
    return std::optional<yol::stores::RelaySetting>{std::move(*setting)};
}

// The list form: one to three entries, each {host, port, publicKeyHex}, no relay twice. One bad
// entry refuses the whole list.
using GivenList = yol::Result<yol::stores::HomeRelaySettings, std::string>;

GivenList given_list(const Args& args, const std::vector<Json>& entries) {
    if (entries.empty() || entries.size() > yol::stores::kMaxHomeRelays)
        return yol::unexpected("relay settings take one to three relays (got " + std::to_string(entries.size()) + ")");
    yol::stores::HomeRelaySettings list;
    for (const auto& raw : entries) {
        auto entry = given_setting(Args(args.command(), raw));
        if (!entry) return yol::unexpected(std::move(entry).error());
        if (!*entry)
            return yol::unexpected(std::string(
                "relay settings need host, port and publicKeyHex together, or null for all three"));
        for (const auto& before : list)
            if (before.host == (*entry)->host && before.port == (*entry)->port)
                return yol::unexpected("relay listed twice: " + before.host + ":" + std::to_string(before.port));
        list.push_back(std::move(**entry));
    }
    return list;
}

// relays: [{host, port, publicKeyHex}, ...] sets the list; host, port, publicKeyHex alone set a
// list of one; all three null (or absent) clear the setting.
// The relays of `before` that `after` no longer lists.
std::vector<RelayEndpoint> relays_left(const std::vector<RelayEndpoint>& before, const std::vector<RelayEndpoint>& after) {
    std::vector<RelayEndpoint> left;
    for (const auto& relay : before)
        if (std::find(after.begin(), after.end(), relay) == after.end()) left.push_back(relay);
    return left;
}

// After a change of the home relays the relays it left are kept for a day (read, and announced
// on), and every paired peer is told in the background: saving never waits on the network. Best
// effort: a peer missed is told on the next start, or learns it on the next direct connection.
void announce_if_changed(App& app, const yol::Result<std::vector<RelayEndpoint>, std::string>& before) {
    auto after = configured_relays(app);
    if (!after || (before && *before == *after)) return;
    if (before)
        (void)delivery::update_announced_relays(delivery::announced_relays_path(app.data_dir()), [&](delivery::AnnouncedRelays& s) {
            delivery::note_left_relays(s, relays_left(*before, *after), *after, yol::now_millis());
        });
    // With no peer to tell, nothing is opened (not even the identity made).
    auto peers = snapshot(app.peers());
    if (!peers || peers->peers.empty()) return;
    auto relays = home_relays(app);
    if (!relays) return;
    app.delivery().spawn(app.delivery().executor(),
                         delivery::announce_relays(app.delivery(), std::move(*relays), delivery::AnnounceTo::Everyone),
                         [] {});
}

asio::awaitable<CommandResult> relay_set_settings(App& app, const Args& args) {
    std::optional<yol::stores::HomeRelaySettings> chosen;
    if (const auto entries = args.optional<std::vector<Json>>("relays")) {
        if (args.optional<std::string>("host") || args.optional<std::uint64_t>("port") ||
            args.optional<std::string>("publicKeyHex"))
            co_return CommandResult::failure("relay settings take either relays or host, port and publicKeyHex");
        auto list = given_list(args, *entries);
        if (!list) co_return CommandResult::failure(std::move(list).error());
        chosen = std::move(*list);
    } else {
        auto given = given_setting(args);
        if (!given) co_return CommandResult::failure(std::move(given).error());
        if (*given) chosen = yol::stores::HomeRelaySettings{std::move(**given)};
    }
    const auto path = relay_setting_path(app.data_dir());
    if (!chosen) {
        if (auto cleared = yol::stores::clear_relay_setting(path); !cleared)
            co_return CommandResult::failure(std::move(cleared).error());
        app.home_relays_changed();
        co_return current_settings(app);
    }
    const auto before = configured_relays(app);
    if (auto saved = yol::stores::save_relay_settings(path, *chosen); !saved)
        co_return CommandResult::failure(std::move(saved).error());
    announce_if_changed(app, before);
    app.home_relays_changed();
    co_return current_settings(app);
}

// Whether every home relay holds a link (the page then polls rarely), and each one's state.
asio::awaitable<CommandResult> relay_link_state(App& app, const Args&) { co_return CommandResult::success(app.link_state()); }

// The endpoint a test tries: the one given (never saved), else the one in force.
yol::Result<RelayEndpoint, std::string> endpoint_to_test(App& app, const Args& args) {
    auto given = given_setting(args);
    if (!given) return yol::unexpected(std::move(given).error());
    if (!*given) {
        auto relays = configured_relays(app);
        if (!relays) return yol::unexpected(std::move(relays).error());
        return relays->front();
    }
    RelayEndpoint endpoint{(*given)->host, (*given)->port, (*given)->public_key_hex};
    if (!relay_configured(endpoint)) return yol::unexpected(std::string(kNoRelayText));
    return endpoint;
}

// Plain reasons, for a person reading a status line: cannot resolve, refused, wrong key, timed out.
asio::awaitable<CommandResult> relay_test_connection(App& app, const Args& args) {
    auto configured = endpoint_to_test(app, args);
    if (!configured) co_return CommandResult::failure(std::move(configured).error());
    const RelayEndpoint endpoint = std::move(*configured);
    const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);

    auto relay_key = decode_relay_static_pk(endpoint.static_pk_hex);
    if (!relay_key) co_return CommandResult::failure("relay public key: " + relay_key.error());

    auto executor = co_await asio::this_coro::executor;
    auto resolve = resolve_relay_addr(executor, endpoint);
    auto addr = co_await std::move(resolve);
    if (!addr) {
        const auto& failure = addr.error();
        const bool none = failure.kind == ResolveFailure::Kind::NoAddresses;
        co_return CommandResult::failure("cannot resolve " + endpoint.host + ": " + (none ? "no addresses" : failure.reason));
    }

    // A throw-away key: the fetch then reads an empty mailbox and takes nothing of this device's.
    yol::KeyPair probe;
    crypto_box_keypair(probe.public_key.data(), probe.secret_key.data());

    const auto started = std::chrono::steady_clock::now();
    auto connect = yol::noise::connect_with_timeout(executor, *addr, kTestConnectLimit);
    auto connected = co_await std::move(connect);
    if (!connected) {
        const std::string& why = connected.error().text;
        const yol::ErrorCode code = connected.error().code;
        if (code == yol::ErrorCode::Timeout) co_return CommandResult::failure("timed out connecting to " + where);
        if (code == yol::ErrorCode::Refused) co_return CommandResult::failure("connection refused by " + where);
        co_return CommandResult::failure("cannot connect to " + where + ": " + why);
    }

    auto shake = yol::noise::initiator_handshake(std::move(connected).value(), probe, *relay_key, kTestStepLimit);
    auto handshake = co_await std::move(shake);
    if (!handshake) {
        const auto& e = handshake.error();
        if (e.code() == yol::ErrorCode::Timeout)
            co_return CommandResult::failure("timed out waiting for the relay at " + where);
        // The relay drops a handshake meant for another key, so a closed connection reads the same.
        co_return CommandResult::failure("wrong key: " + where + " did not prove the pinned key");
    }
    yol::noise::SecureChannel channel = std::move(handshake).value();
    struct Closer {
        yol::noise::SecureChannel& channel;
        ~Closer() {
            std::error_code ignored;
            channel.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            channel.socket().close(ignored);
        }
    } closer{channel};

    const auto request = rl::encode_relay_message(rl::RelayMessage{rl::Fetch{0}});
    auto send = channel.send_transport(request);
    auto sent = co_await std::move(send);
    std::optional<yol::PairingError> failed;
    std::vector<std::uint8_t> reply_bytes;
    if (!sent) {
        failed = sent.error();
    } else {
        auto recv = channel.recv_transport();
        auto reply = co_await std::move(recv);
        if (!reply)
            failed = reply.error();
        else
            reply_bytes = std::move(reply).value();
    }
    if (failed) {
        if (failed->code() == yol::ErrorCode::Timeout)
            co_return CommandResult::failure("timed out waiting for the relay at " + where);
        co_return CommandResult::failure("relay test failed: " + failed->text());
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;

    auto decoded = rl::decode_relay_message(reply_bytes);
    if (!decoded) co_return CommandResult::failure("relay test failed: cbor: decode: " + decoded.error());
    if (auto* error = std::get_if<rl::Error>(&*decoded))
        co_return CommandResult::failure("relay test failed: relay: " + error->code + ": " + error->msg);
    if (!std::get_if<rl::FetchResult>(&*decoded))
        co_return CommandResult::failure("relay test failed: unexpected reply " + std::string(rl::variant_name(*decoded)));

    Json result = Json::object();
    result["round_trip_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    result["host"] = endpoint.host;
    result["port"] = endpoint.port;
    co_return CommandResult::success(std::move(result));
}

}  // namespace

void register_settings_commands(CommandTable& table) {
    table.add("relay_get_settings", relay_get_settings);
    table.add("relay_set_settings", relay_set_settings);
    table.add("relay_test_connection", relay_test_connection);
    table.add("relay_link_state", relay_link_state);
}

}  // namespace yol::app

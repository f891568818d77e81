// What every relay-using command needs before it talks to the relay: the endpoint in force and
// a client for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "lib/app.hpp"
#include "relay_defaults.hpp"
#include "yol/app/peer_keys.hpp"
#include "yol/base/result.hpp"
#include "yol/relay/client.hpp"

namespace yol::app {

// Envelopes asked for per fetch.
inline constexpr std::uint32_t RELAY_FETCH_LIMIT = 50;

// The endpoint in force (environment, setting, built-in). Errors: the setting file's text, or
// the "No relay configured" text while the key is all zeros.
yol::Result<RelayEndpoint, std::string> configured_relay(App& app);

// This device's home relays as told to peers: the single relay in force today (none when
// none is configured or the setting does not read).
std::vector<yol::stores::PeerRelay> own_home_relays(App& app);

// The own key pair (identity created if needed, store saved), the pinned relay key and the
// relay's address resolved off the command thread. Errors are those steps' own texts.
asio::awaitable<yol::Result<relay::RelayClient, std::string>> open_relay(App& app);

}  // namespace yol::app
